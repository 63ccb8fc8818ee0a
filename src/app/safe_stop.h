// The first thing every way the station ends does: both contactors open
// and both pilots offer nothing, for good, before the OCPP connection is
// closed, the loops stopped or anything stored (a stop signal, a stop
// ended at once, a reboot, a fatal error caught at the top). After a stop
// signal the guns then close the charges this cut, with the moment the
// contactors opened (charging/transactions.h); an order open when the
// process ends otherwise is closed and reported by the next start, as
// after a power loss.
#pragma once

// Any thread; safe to call more than once. `why` goes to the log.
void station_outputs_off(const char* why);

// Installs the terminate handler that calls station_outputs_off before the
// process aborts (an exception nothing caught, on any thread).
void install_fatal_outputs_off();
