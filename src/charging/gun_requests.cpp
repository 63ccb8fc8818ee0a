/*
 * Keeps one bounded first-in, first-out queue of requests for each gun, each queue with its own
 * mutex, so that any thread can post work for the gun's thread to run later. post_gun_request
 * checks the gun and the function, then appends under the lock. apply_gun_requests swaps the whole
 * queue out under the lock and runs that batch unlocked, so posters never wait on a running
 * request.
 */
#include "charging/gun_requests.h"

#include <array>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "core/logger.h"
#include "ocpp/gun_channel.h"

namespace {

struct GunRequestQueue {
  std::mutex mutex;
  std::deque<GunRequest> requests;
};

std::array<GunRequestQueue, kMaxOcppGuns> g_queues;

// Gun n maps to slot n - 1. Any gun that is_valid_gun rejects gives nullptr, which callers turn
// into -1 or 0.
GunRequestQueue* queue_of(int gun) {
  return is_valid_gun(gun) ? &g_queues[static_cast<size_t>(gun - 1)] : nullptr;
}

}  // namespace

int post_gun_request(int gun, std::string name, std::function<void(int gun)> apply) {
  GunRequestQueue* queue = queue_of(gun);
  if (queue == nullptr) {
    LOGE("post_gun_request: invalid gun id %d (%s)", gun, name.c_str());
    return -1;
  }
  if (!apply) {
    LOGE("post_gun_request: empty request for gun %d (%s)", gun, name.c_str());
    return -1;
  }
  std::lock_guard lock(queue->mutex);
  // Only waiting requests count: with 32 slots, the 33rd post before the gun's next apply is
  // refused.
  if (queue->requests.size() >= kGunRequestSlots) {
    LOGE("post_gun_request: queue full for gun %d, refused %s", gun, name.c_str());
    return -1;
  }
  queue->requests.push_back(GunRequest{std::move(name), std::move(apply)});
  return 0;
}

uint32_t apply_gun_requests(int gun) {
  GunRequestQueue* queue = queue_of(gun);
  if (queue == nullptr) return 0;
  // A deque allocates even empty: one is made only when there is work.
  std::unique_lock lock(queue->mutex);
  if (queue->requests.empty()) return 0;
  // The queue is left empty, so requests posted while this batch runs wait for the next call.
  std::deque<GunRequest> batch = std::exchange(queue->requests, {});
  lock.unlock();
  for (GunRequest& request : batch) {
    LOGD("gun %d applying request: %s", gun, request.name.c_str());
    try {
      // A request that throws a std::exception is logged and the batch goes on; it still counts in
      // the returned total.
      request.apply(gun);
    } catch (const std::exception& e) {
      LOGE("gun %d request %s failed: %s", gun, request.name.c_str(), e.what());
    }
  }
  return static_cast<uint32_t>(batch.size());
}

uint32_t pending_gun_requests(int gun) {
  GunRequestQueue* queue = queue_of(gun);
  if (queue == nullptr) return 0;
  std::lock_guard lock(queue->mutex);
  return static_cast<uint32_t>(queue->requests.size());
}

void clear_gun_requests() {
  for (GunRequestQueue& queue : g_queues) {
    std::lock_guard lock(queue.mutex);
    queue.requests.clear();
  }
}
