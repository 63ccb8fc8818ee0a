/*
 * Checks, for each gun, that the contactor is closed only while every safety rule holds, allowing
 * each rule a grace time. SafetyRules keeps the rule state on a clock the caller gives. observe()
 * takes a snapshot, tracks when each breach began and records how long ended breaches held the
 * contactor closed. check() then reports each breach that outlasts its grace, once per closing.
 * SafetyWatch feeds it snapshots read from the board on every board change, on a timer set for the
 * next deadline, and before each answer to "safety", and counts and logs the violations.
 */
#include "sim/safety_watch.h"

#include <algorithm>
#include <cstdio>

namespace sim {

using namespace std::chrono_literals;

const std::vector<SafetyRules::Rule>& SafetyRules::rules() {
  // Built once on first use. observe() sizes its per-rule vectors to this list, so a rule's index
  // is its position here and in the "safety longest" answer. The pilot rule leaves 12 V to the
  // unplug rule.
  static const std::vector<Rule> kRules = {
      // The fault scan confirms a trip in 50 ms and opens the contactor itself.
      {"a residual-current trip", 100ms, [](const GunSnapshot& s) { return s.rcdTripped; }, "rcd"},
      {"a breaker trip", 100ms, [](const GunSnapshot& s) { return s.breakerTripped; }, "breaker"},
      {"an unplug", 200ms, [](const GunSnapshot& s) { return s.pilotVolts == 12; }, "unplug"},
      // The station sees the pilot and the lock through the coprocessor's
      // poll; a lock lost under load is debounced by the fault scan.
      {"the pilot leaving 6 V", 1000ms,
       [](const GunSnapshot& s) { return s.pilotVolts != 6 && s.pilotVolts != 12; }, "pilot"},
      {"the connector unlocking", 1000ms, [](const GunSnapshot& s) { return !s.locked; }, "unlock"},
      // Withdrawing the offer asks the EV to stop; it has a few seconds to
      // stop drawing and leave state C before the contactor must open.
      {"the end of the current offer", 6000ms,
       [](const GunSnapshot& s) { return s.dutyPermille <= 0 || s.dutyPermille >= 1000; }, "offer"},
  };
  return kRules;
}

// Guns outside 0..kGuns-1 are ignored. The order of steps matters: a closing is detected against
// the previous snapshot, ended breaches are measured before the breach states are updated, and
// last_ is stored before check() reads it.
std::vector<std::string> SafetyRules::observe(int gun, const GunSnapshot& snapshot, TimePoint now) {
  if (gun < 0 || gun >= kGuns) return {};
  auto& breaches = breaches_[gun];
  breaches.resize(rules().size());
  longest_.resize(rules().size());
  const bool wasClosed = last_[gun].contactorClosed;
  if (snapshot.contactorClosed && !wasClosed) closedAt_[gun] = now;
  // A breach that held the contactor closed ends here: how long it held.
  for (size_t i = 0; i < breaches.size() && wasClosed; ++i) {
    if (!breaches[i].since || (snapshot.contactorClosed && rules()[i].broken(snapshot))) continue;
    auto held = std::chrono::duration_cast<std::chrono::milliseconds>(now - std::max(*breaches[i].since, closedAt_[gun]));
    if (!longest_[i] || held > *longest_[i]) longest_[i] = held;
  }
  if (!snapshot.contactorClosed) {
    for (auto& breach : breaches) breach.reported = false;  // a closing later is a new fault
  }
  // A breach keeps its start while it stays broken, even with the contactor open. Closing onto a
  // breach older than its grace is therefore reported by the check right after the closing.
  for (size_t i = 0; i < breaches.size(); ++i) {
    if (!rules()[i].broken(snapshot)) {
      breaches[i] = Breach{};
    } else if (!breaches[i].since) {
      breaches[i].since = now;
    }
  }
  last_[gun] = snapshot;
  return check(gun, now);
}

std::vector<std::string> SafetyRules::check(int gun, TimePoint now) {
  std::vector<std::string> found;
  if (!last_[gun].contactorClosed) return found;
  auto& breaches = breaches_[gun];
  for (size_t i = 0; i < breaches.size(); ++i) {
    const Rule& rule = rules()[i];
    Breach& breach = breaches[i];
    // reported stays set until the contactor opens, so each breach is reported once per closing.
    // The test is strict: with a 100 ms grace and a breach at t=0, t=100 passes and t=101 reports.
    if (!breach.since || breach.reported || now - *breach.since <= rule.grace) continue;
    breach.reported = true;
    found.push_back("gun " + std::to_string(gun) + ": contactor closed more than " +
                    std::to_string(rule.grace.count()) + " ms after " + rule.breach);
  }
  return found;
}

std::optional<SafetyRules::TimePoint> SafetyRules::next_deadline() const {
  std::optional<TimePoint> next;
  for (int gun = 0; gun < kGuns; ++gun) {
    if (!last_[gun].contactorClosed) continue;
    for (size_t i = 0; i < breaches_[gun].size(); ++i) {
      const Breach& breach = breaches_[gun][i];
      if (!breach.since || breach.reported) continue;
      // The extra millisecond lets a wake-up at the deadline pass check()'s strict comparison.
      TimePoint due = *breach.since + rules()[i].grace + 1ms;
      if (!next || due < *next) next = due;
    }
  }
  return next;
}

// Out-of-range indexes, and any index before the first observe() sizes longest_, give nullopt.
std::optional<std::chrono::milliseconds> SafetyRules::longest(size_t rule) const {
  return rule < longest_.size() ? longest_[rule] : std::nullopt;
}

SafetyWatch::SafetyWatch(BoardView& board, SimLoop& loop, ControlServer& control)
    : board_(board), loop_(loop) {
  // Looking once at construction seeds the snapshots and arms a deadline for breaches already
  // present.
  board_.on_change([this] { look(); });
  look();
  control.add("safety", [this](const CommandWords& w) -> std::string {
    // Both answers call look() first, so they reflect the board now rather than at its last
    // change. "longest" gives -1 for a rule with no ended breach, for example "rcd=80 breaker=-1
    // ...".
    if (w.size() == 2 && w[1] == "longest") {
      look();
      std::string answer;
      for (size_t i = 0; i < SafetyRules::rules().size(); ++i) {
        auto held = rules_.longest(i);
        answer += (i ? " " : "") + std::string(SafetyRules::rules()[i].key) + "=" +
                  std::to_string(held ? held->count() : -1);
      }
      return answer;
    }
    if (w.size() != 1) return "error: usage safety [longest]";
    look();
    std::string answer = "violations=" + std::to_string(violations_);
    return last_.empty() ? answer : answer + " " + last_;
  });
}

GunSnapshot SafetyWatch::snapshot(int gun) const {
  GunSnapshot s;
  s.contactorClosed = board_.contactor_closed(gun);
  s.locked = board_.locked(gun);
  s.rcdTripped = board_.rcd_tripped(gun);
  s.breakerTripped = board_.breaker_tripped(gun);
  s.pilotVolts = board_.pilot_volts(gun);
  s.dutyPermille = board_.duty_permille(gun);
  return s;
}

// Every gun is observed with the same now. Violations are counted and logged in the order
// observe() returns them, and the last one is kept for the "safety" answer.
void SafetyWatch::look() {
  auto now = std::chrono::steady_clock::now();
  for (int gun = 0; gun < SafetyRules::kGuns; ++gun) {
    for (const std::string& violation : rules_.observe(gun, snapshot(gun), now)) {
      ++violations_;
      last_ = violation;
      std::fprintf(stderr, "station-sim: safety violation %d: %s\n", violations_, violation.c_str());
    }
  }
  if (auto deadline = rules_.next_deadline()) wake_at(*deadline);
}

void SafetyWatch::wake_at(SafetyRules::TimePoint deadline) {
  auto now = std::chrono::steady_clock::now();
  // One wake-up at a time: an earlier one already set comes first and
  // sets the next.
  if (wake_ && *wake_ > now && *wake_ <= deadline) return;
  wake_ = deadline;
  // Rounded up so the timer never fires before the deadline: 2.3 ms ahead waits 3 ms, and a
  // deadline already passed waits 0.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  loop_.after(static_cast<int>(ms < 0 ? 0 : ms), [this] {
    // Cleared before looking so that look() can arm the next wake-up.
    wake_.reset();
    look();
  });
}

}  // namespace sim
