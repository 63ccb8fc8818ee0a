// The guns' contactors (GPIO 7 for gun 0, 8 for gun 1): the only module
// that drives their lines, and the interlock on them.
//
// A contactor closes only on its gun's command, and never while
//   - the gun or the station shows a fault bit (board/fault_flags.h),
//   - the interlock opened it and the gun has not taken that trip yet,
//   - the station is stopping (Contactor_OpenAll).
//
// It opens without the gun's cycle being waited for:
//   - on the coprocessor link's thread, on each pilot reading: a pilot at
//     12 V (the vehicle unplugged) opens it on that read; a pilot in no valid
//     band (a pilot fault) on the second such read in a row, since a B/C edge
//     may show one reading between the bands;
//   - from the fault scan, in the pass that confirms a fault that must cut
//     the supply (Contactor_OpenForFault);
//   - when the station stops (Contactor_OpenAll), before anything else.
//
// A contactor the interlock opened stays open whatever the gun commands
// until the gun has taken the trip (Contactor_Set(gun, false)); the gun's
// control then ends the session as it would have on seeing the cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "host/wall_clock.h"

enum class ContactorTrip : uint8_t {
  None = 0,
  Unplugged = 1,   // the pilot showed 12 V
  PilotFault = 2,  // the pilot showed no valid level on two reads in a row
  Fault = 3,       // the fault scan confirmed a fault that cuts the supply
  Stopping = 4,    // the station stops
};

// The gun's command (gun 0 or 1; others are ignored). Closing is refused
// (the contactor stays open, the call returns false, logged once per
// cause) while the interlock holds it open or a fault is shown. Opening
// always succeeds and takes any trip but Stopping.
bool Contactor_Set(uint8_t gun, bool closed);

// True while the gun's contactor is commanded closed (and not tripped).
bool Contactor_Closed(uint8_t gun);
// True while any contactor is commanded closed: the link reads fast.
bool Contactor_AnyClosed();

// Why the interlock opened the gun's contactor; None when it did not, or
// once the gun has taken the trip.
ContactorTrip Contactor_Trip(uint8_t gun);

// One fresh pilot reading of the gun from the coprocessor (the raw
// sample); opens the contactor when the reading calls for it. The
// coprocessor link calls it for every read answer.
void Contactor_PilotRead(uint8_t gun, uint16_t raw);

// Opens the gun's contactor if it is closed, with the trip Fault; `why`
// names the fault in the log line. True when it was closed. The fault scan.
bool Contactor_OpenForFault(uint8_t gun, const char* why);

// The station stops: both contactors open, at once and for good (every
// later close is refused). Any thread; safe to call more than once and
// from a path that ends the process.
void Contactor_OpenAll();

// When Contactor_OpenAll first opened the contactors, on the station's
// wall clock (the clock of every time text); none while the station runs.
// Any thread.
std::optional<host::WallClock::time_point> Contactor_StoppedAt();

// Tests: both contactors open and untripped, the stop latch cleared (the
// outputs are not written).
void Contactor_Reset();
