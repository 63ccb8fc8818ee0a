// The simulator's safety watch: all the time, it checks the invariants of
// the board it plays. A gun's contactor may be closed only while
//   - no residual-current or breaker trip is raised (a trip must open it
//     within 100 ms), and the EV is plugged in (an unplug within 200 ms),
//   - the pilot is at 6 V (the EV asks for energy),
//   - the connector is locked,
//   - a duty below 1000 per mille is offered,
// each with the time the station needs to see and act on a change (see
// kRules). A breach held longer than its time is one violation: logged on
// standard error and counted; `safety` answers "violations=N" and the last
// one in words. `safety longest` answers, per rule, the longest time a
// breach kept the contactor closed before it opened or the breach ended
// ("rcd=N breaker=N unplug=N pilot=N unlock=N offer=N", ms; -1 when never
// seen).
//
// The watch looks when the board changes (contactor and duty files,
// coprocessor inputs) and when a breach's time runs out; it never polls.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sim/board_view.h"
#include "sim/control_server.h"
#include "sim/sim_loop.h"

namespace sim {

// What a gun's board shows at one moment.
struct GunSnapshot {
  bool contactorClosed = false;
  bool locked = false;
  bool rcdTripped = false;
  bool breakerTripped = false;
  int pilotVolts = 12;   // 12, 9, 6, or 0 outside every band
  int dutyPermille = 0;  // 1000: steady, no offer
};

// The rules on their own, on a clock the caller gives.
class SafetyRules {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr int kGuns = 2;

  struct Rule {
    const char* breach;  // in words: "a residual-current trip"
    std::chrono::milliseconds grace;
    bool (*broken)(const GunSnapshot&);
    const char* key;  // one word: "rcd"
  };
  static const std::vector<Rule>& rules();

  // Takes what a gun shows at `now`; returns the violations found, in words.
  std::vector<std::string> observe(int gun, const GunSnapshot& snapshot, TimePoint now);
  // When a breach's time runs out with the contactor still closed, if any.
  std::optional<TimePoint> next_deadline() const;
  // The longest time a breach of the rule held with the contactor closed,
  // over the breaches that ended (the contactor opened or the breach
  // cleared); nullopt when none did.
  std::optional<std::chrono::milliseconds> longest(size_t rule) const;

 private:
  struct Breach {
    std::optional<TimePoint> since;
    bool reported = false;
  };
  std::vector<std::string> check(int gun, TimePoint now);

  GunSnapshot last_[kGuns];
  TimePoint closedAt_[kGuns] = {};
  std::vector<Breach> breaches_[kGuns];
  std::vector<std::optional<std::chrono::milliseconds>> longest_;
};

class SafetyWatch {
 public:
  SafetyWatch(BoardView& board, SimLoop& loop, ControlServer& control);

  int violations() const { return violations_; }

 private:
  void look();
  void wake_at(SafetyRules::TimePoint deadline);
  GunSnapshot snapshot(int gun) const;

  BoardView& board_;
  SimLoop& loop_;
  SafetyRules rules_;
  int violations_ = 0;
  std::string last_;
  std::optional<SafetyRules::TimePoint> wake_;
};

}  // namespace sim
