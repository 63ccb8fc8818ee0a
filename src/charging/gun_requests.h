// The one way other threads hand work to a gun thread.
//
// A gun's connector state, charging flow and order belong to its gun
// thread. The session, the card task, the web worker and the reset and
// reboot threads never write them: they post a request, and the gun thread
// applies it first thing in its next cycle (before it reads its received
// texts and takes its status decision), in the order posted.
//
// A request is a short name for the log and a function that the gun thread
// calls with its gun number. It runs on the gun thread, so it may read and
// write the gun's own records; it captures its inputs by value (never
// pointers into the poster's stack), returns quickly and never waits on
// the poster. A poster that needs the outcome waits on something of its
// own with a time-out (a std::promise the request fulfils, for instance):
// a running gun applies its requests within one cycle (100 ms).
//
// A module offers a typed call of its own on top, for example
//   int request_gun_stop(int gun, StopReason reason) {
//     return post_gun_request(gun, "stop", [reason](int g) { begin_stop(g, reason); });
//   }
// and the gun-side function it names does the work.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

inline constexpr uint32_t kGunRequestSlots = 32;  // per gun

struct GunRequest {
  std::string name;                 // for the log
  std::function<void(int gun)> apply;  // run on the gun thread
};

// Queues a request for the gun; 0, or -1 (logged) for a gun out of range,
// an empty request or a full queue. Any thread.
int post_gun_request(int gun, std::string name, std::function<void(int gun)> apply);

// Runs the requests queued for the gun so far, oldest first; those posted
// meanwhile wait for the next cycle. Returns the number run. Gun thread.
uint32_t apply_gun_requests(int gun);

// Requests waiting for the gun (0 for a gun out of range).
uint32_t pending_gun_requests(int gun);

// Drops every waiting request of every gun (start-up and tests).
void clear_gun_requests();
