// The work of the station's request handlers that waits on a file (a
// configuration save, the local list, the authorization cache, the
// diagnostics archive), done on a thread of its own, `ocpp_writer`, so
// that the session thread never waits on storage: a handler hands the work
// over and the work sends the CALL's answer once the file is written, on
// the connection the CALL came on (dropped when that one has ended,
// websocket_queue.h).
//
// Jobs run one at a time, in the order they were handed over, so a CALL
// sees what an earlier CALL stored. The session takes a received text only
// while the queue has room (station_work_has_room), so a flood of such
// CALLs makes the central system wait, not the station's memory grow.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

inline constexpr uint32_t kStationWorkSlots = 16;

using StationJob = std::function<void()>;

// The start-up, around the session's and the guns' threads (with OCPP on
// or off: the guns hand it their reads of charging.db and the local
// lists): starts the worker; stops it once every job handed over has run.
void station_work_start();
void station_work_stop();

// Hands the job over (any thread). While the worker does not run (tests,
// tools) the job runs at once on the caller's thread. False, the job not
// run, when kStationWorkSlots jobs wait already (logged).
bool station_work_post(StationJob job);

// True while a job would be taken. Finishing a job wakes the session
// (session_wakeup), which may wait for this.
bool station_work_has_room();

// Waits until every job handed over so far has run; false after the
// time-out (tests).
bool station_work_wait_idle(std::chrono::milliseconds timeout);
