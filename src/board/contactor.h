// The guns' contactors (GPIO 7 for gun 0, 8 for gun 1) as the guns command
// them, and the pilot interlock on them.
//
// The station sees the control pilot only through the coprocessor's reads.
// While a contactor is commanded closed the link reads the pilot every
// 40 ms, and each read is checked here at once, on the link's thread: a
// pilot at 12 V (the vehicle unplugged) opens the contactor on that read;
// a pilot in no valid band (a pilot fault) opens it on the second such read
// in a row, since a B/C edge may show one reading between the bands. The
// gun's cycle is not waited for.
//
// A contactor the interlock opened stays open whatever the gun commands
// until the gun has taken the trip (Contactor_Set(gun, false)); the gun's
// control then ends the session as it would have on seeing the pilot.
#pragma once

#include <cstdint>

enum class ContactorTrip : uint8_t {
  None = 0,
  Unplugged = 1,   // the pilot showed 12 V
  PilotFault = 2,  // the pilot showed no valid level on two reads in a row
};

// The gun's command (gun 0 or 1; others are ignored). Closing a contactor
// that the interlock holds open is refused: it stays open and the call
// returns false. Opening always succeeds and takes any trip.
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

// Tests: both contactors open and untripped (the outputs are not written).
void Contactor_Reset();
