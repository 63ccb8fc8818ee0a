/*
 * Runs a gun's cycle at a fixed period on a given clock until its task is asked to stop; the other
 * two entries only supply the real clock and cast the task argument.
 */
#include "charging/gun_thread.h"

#include "charging/charge_point.h"
#include "charging/gun_cycle.h"
#include "core/logger.h"
#include "core/task.h"

void run_charge_point_thread(ocpp_gun_channel* channel, GunCycleClock& clock) {
  if (channel == nullptr) {
    LOGE("charge_point_thread arg is NULL");
    return;
  }
  int gun = static_cast<int>(channel->gunId);
  // The channel must be the one registered under its own gunId; any other pointer ends the thread.
  if (gun_channel(gun) != channel) {
    LOGE("charge_point_thread: invalid gun id %d", gun);
    return;
  }
  LOGN("[gun %d] thread started", gun);
  GunCycleClock::time_point next = clock.now();
  while (!xTaskStopRequested()) {
    run_charge_point_cycle(gun, clock.now());
    if (!clock.wait_next_cycle(next, kGunCyclePeriod)) break;
  }
  LOGN("[gun %d] thread stopped", gun);
}

void charge_point_thread(ocpp_gun_channel* channel) {
  RealGunClock clock;
  run_charge_point_thread(channel, clock);
}

void charge_point_task(void* channel) {
  charge_point_thread(static_cast<ocpp_gun_channel*>(channel));
}
