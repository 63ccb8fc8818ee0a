// A state that lasts (a device gone, a link down, a wait, a refusal)
// logged when it begins and when it ends, never in between: the owner
// tells it what each pass sees and logs only on the change it reports.
//
//   static LastingState silent;
//   switch (silent.see(!answered)) {
//     case LastingState::Change::Began: LOGW("meter 1 does not answer"); break;
//     case LastingState::Change::Ended: LOGI("meter 1 answers again"); break;
//     case LastingState::Change::None: break;
//   }
//
// or, where only one side is logged: `if (waiting.begin()) LOGI(...)` and
// `waiting.end()`. For a line that may repeat while the state lasts (a
// flood from outside), log_throttle.h. Any thread; one owner per state.
#pragma once

#include <atomic>
#include <cstdint>

class LastingState {
 public:
  enum class Change { None, Began, Ended };

  LastingState() = default;
  // A copy is in the copied episode (a record reset or kept by assignment).
  LastingState(const LastingState& other) : state_(other.state_.load()) {}
  LastingState& operator=(const LastingState& other) {
    state_.store(other.state_.load());
    return *this;
  }

  // A state told from its first pass on, whatever that pass sees: the
  // first see() reports Began or Ended.
  static LastingState unknown() {
    LastingState state;
    state.state_.store(kUnknown);
    return state;
  }

  // What this pass sees: the state on or off. Began the first pass it is
  // on after it was off (or never seen), Ended the first pass it is off
  // after it was on, None otherwise.
  Change see(bool on) {
    const uint8_t now = on ? kOn : kOff;
    if (state_.exchange(now) == now) return Change::None;
    return on ? Change::Began : Change::Ended;
  }

  // The state is on: true when it begins now (log its first line).
  bool begin() { return see(true) == Change::Began; }
  // The state is off: true when it ends now (log its last line).
  bool end() { return see(false) == Change::Ended; }

  bool on() const { return state_.load() == kOn; }
  // Off without a last line (the owner's fresh start).
  void reset() { state_.store(kOff); }

 private:
  enum : uint8_t { kOff, kOn, kUnknown };
  std::atomic<uint8_t> state_{kOff};
};
