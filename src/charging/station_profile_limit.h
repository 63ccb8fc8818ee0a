// The station's ChargePointMaxProfile limit as the guns found it: each
// gun's profile evaluation (profile_evaluation.h) records what it found,
// and current control (current_control.h) applies the lowest to the sum of
// both guns' offers. Below both, so neither calls the other.
//
// Any thread: one atomic per gun.
#pragma once

// Gun 1..2 found `amps` (kNoLimit: none). Another gun number is ignored.
void record_station_profile_limit(int gun, double amps);

// The lowest limit in A the guns found last, or kNoLimit.
double station_profile_limit();

// Tests: neither gun found a limit.
void reset_station_profile_limits();
