/*
 * Closes, at a start, the orders a previous run left open: spilled order steps are recovered
 * first, then each gun with an open order waits for its meter energy up to one deadline shared by
 * all guns, and finalizeRebootOrders closes them with those readings, empty where none came.
 */
#include "charging/restart_close.h"

#include <array>
#include <optional>
#include <vector>

#include "board/meter.h"
#include "core/logger.h"
#include "storage/order_store.h"
#include "storage/storage_queue.h"

int close_orders_left_open(const char* endTime, StopReason reason) {
  SqliteQueue().recover_spill();
  std::array<std::optional<uint32_t>, kMaxGuns> readings;
  const auto deadline = std::chrono::steady_clock::now() + kRestartMeterWait;
  for (uint8_t gun : station_order_store().guns_with_open_orders()) {
    // A gun number outside 1..kMaxGuns gets no reading.
    if (gun < 1 || gun > kMaxGuns) continue;
    readings[gun - 1] = wait_meter_energy(gun - 1, deadline);
    if (readings[gun - 1]) {
      LOGI("[resume_after_power_loss] gun %u meter reads %u Wh at the restart", unsigned{gun},
           unsigned{*readings[gun - 1]});
    } else {
      LOGW("[resume_after_power_loss] gun %u meter gave no reading at the restart: its order keeps its saved "
           "running value",
           unsigned{gun});
    }
  }
  return finalizeRebootOrders(endTime, static_cast<uint16_t>(reason), readings);
}
