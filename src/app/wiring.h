// The one place where modules meet: each link a module needs goes to the
// module that provides it, or to a stand-in (app/stand_ins.h) until that
// module exists.
#pragma once

// Runs once at start-up, before the station tasks start.
void wire_modules();

// Starts the web console with its links and stops it again (after the
// station tasks start; in the stop).
void WebServerStart();
void WebServerStop();
