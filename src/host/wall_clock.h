// The station's wall clock.
//
// Every reader of the time of day goes through station_now(). Setting the
// time moves a process-wide offset in the host build; only the target
// build sets the real clock. Tests replace the whole clock with one of
// their own (set_station_clock), which every reader then follows.
#pragma once

#include <chrono>
#include <ctime>

namespace host {

using WallClock = std::chrono::system_clock;

WallClock::time_point station_now();
std::time_t station_time();

// Sets the station's time of day. 0 on success, -1 on failure.
int set_station_time(WallClock::time_point when);

// Tests: the clock station_now() reads from now on; nullptr restores the
// station's own.
using StationClock = WallClock::time_point (*)();
void set_station_clock(StationClock clock);

// Tests: the station's own clock again, with no offset (the time of day
// as the process started with).
void reset_station_time();

}  // namespace host
