// Start-up: board bring-up, the residual-current self-test and the
// station's task table.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// GunNum of the configuration; a value outside 1..2 is refused with a log
// line and the station runs two guns.
uint8_t configured_gun_count();

// Tests the residual-current detector of gun 0, then gun 1, and prints the
// outcome of each; then waits 2000 ms. `phaseWaitMs` is the settling wait
// before each count (900 ms on the station).
void LeakSelfTest(uint32_t phaseWaitMs = 900, uint32_t finalWaitMs = 2000);

// Creates the twelve station tasks in table order, then starts the web
// server and the OCPP client.
void TaskStart();

// Stops the web server, then asks every station task to stop and joins
// them, the storage writer last (tests and shutdown). With a `deadline`
// (a signal's), the writer gives up on a file that fails kStopMargin
// before it, so the stop still ends in order.
inline constexpr std::chrono::milliseconds kStopMargin{1000};
void TaskStopAll(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The whole start-up of the station. Returns 0 after SIGTERM or SIGINT,
// once the OCPP connection is closed (1001), every loop has stopped and
// the storage writer has written what it was handed.
int station_main();
