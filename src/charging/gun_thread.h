// The gun thread: one per gun, running the gun's cycle (gun_cycle.h) every
// kGunCyclePeriod, keeping its cadence without drift, until its task is
// asked to stop.
#pragma once

#include "charging/gun_clock.h"
#include "ocpp/gun_channel.h"

// The thread body on the real clock.
void charge_point_thread(ocpp_gun_channel* channel);
// The same as a task entry (xTaskCreate); the argument is the channel.
void charge_point_task(void* channel);
// The thread body on a given clock (tests drive it in virtual time). Runs
// until the calling task is asked to stop. A channel that is null or not
// the configured gun's ends it at once, logged.
void run_charge_point_thread(ocpp_gun_channel* channel, GunCycleClock& clock);
