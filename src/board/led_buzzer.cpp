#include "board/led_buzzer.h"

#include <algorithm>
#include <chrono>

#include "board/at32_link.h"
#include "core/task.h"

BeepRequest BuzzerBeepCount;

namespace {

// Bumped by every pattern or beep request.
TaskWakeup g_requests;

constexpr uint32_t kTickMs = 50;
constexpr uint8_t kBuzzerPhaseTicks = 5;  // 250 ms on, then 5 ticks off before the next beep

enum BuzzerState : uint8_t { BuzzerIdle = 0, BuzzerSounding = 1, BuzzerPause = 2 };

// Written by any thread, read by the LED task: one byte each.
std::atomic<uint8_t> g_patterns[2][3];
std::atomic<uint8_t> g_stepSpeed{kLedStepTicks};

// LED task only.
struct LedState {
  uint8_t step = 0;
  uint8_t tick = 0;
  uint8_t buzzerState = BuzzerIdle;
  uint8_t buzzerTicks = 0;
  uint8_t beepsDone = 0;
  uint8_t beepsWanted = 0;
};
LedState g_led;

uint16_t level_of(uint8_t pattern, uint8_t mask) { return (pattern & mask) ? 1000 : 0; }

void buzzer_tick() {
  if (g_led.beepsWanted == 0) {
    g_led.beepsWanted = BuzzerBeepCount.exchange(0);
    if (g_led.beepsWanted == 0) return;
    g_led.buzzerState = BuzzerIdle;
    g_led.beepsDone = 0;
  }
  switch (g_led.buzzerState) {
    case BuzzerIdle:
      AT32_SetBuzzer(1);
      g_led.buzzerState = BuzzerSounding;
      g_led.buzzerTicks = 0;
      break;
    case BuzzerSounding:
      if (++g_led.buzzerTicks >= kBuzzerPhaseTicks) {
        AT32_SetBuzzer(0);
        g_led.buzzerState = BuzzerPause;
        g_led.buzzerTicks = 0;
      }
      break;
    default:
      if (++g_led.buzzerTicks >= kBuzzerPhaseTicks) {
        g_led.buzzerState = BuzzerIdle;
        if (++g_led.beepsDone >= g_led.beepsWanted) {
          g_led.beepsDone = 0;
          g_led.beepsWanted = 0;
        }
      }
      break;
  }
}

}  // namespace

void BeepRequest::store(uint8_t beeps) {
  beeps_.store(beeps);
  g_requests.notify();
}

void SetLedPattern(uint8_t gun, uint8_t pattern1, uint8_t pattern2, uint8_t pattern3,
                   uint8_t fast) {
  g_stepSpeed.store(fast ? kLedFastStepTicks : kLedStepTicks);
  if (gun <= 1) {
    g_patterns[gun][0].store(pattern1);
    g_patterns[gun][1].store(pattern2);
    g_patterns[gun][2].store(pattern3);
  }
  g_requests.notify();
}

void LedSetChannel1(uint16_t level, uint8_t gun) {
  gun == 0 ? AT32_SetLed1Gun0(level) : AT32_SetLed1Gun1(level);
}
void LedSetChannel2(uint16_t level, uint8_t gun) {
  gun == 0 ? AT32_SetLed2Gun0(level) : AT32_SetLed2Gun1(level);
}
void LedSetChannel3(uint16_t level, uint8_t gun) {
  gun == 0 ? AT32_SetLed3Gun0(level) : AT32_SetLed3Gun1(level);
}

void LedTick() {
  uint8_t mask = static_cast<uint8_t>(1u << (7 - g_led.step));
  for (uint8_t gun = 0; gun < 2; ++gun) {
    LedSetChannel2(level_of(g_patterns[gun][1].load(), mask), gun);
    LedSetChannel1(level_of(g_patterns[gun][2].load(), mask), gun);
    LedSetChannel3(level_of(g_patterns[gun][0].load(), mask), gun);
  }
  // ">=": the speed may drop below the tick counter between two ticks.
  if (++g_led.tick >= g_stepSpeed.load()) {
    g_led.step = static_cast<uint8_t>((g_led.step + 1) & 7);
    g_led.tick = 0;
  }
  buzzer_tick();
}

void LedReset() {
  for (auto& gun : g_patterns) {
    for (auto& pattern : gun) pattern.store(0);
  }
  g_stepSpeed.store(kLedStepTicks);
  g_led = LedState{};
  BuzzerBeepCount.store(0);
}

namespace {

// True when the next ticks change no output: every pattern is all on or
// all off, so no step shows, and the buzzer has nothing to play.
bool quiet() {
  for (auto& gun : g_patterns) {
    for (auto& pattern : gun) {
      uint8_t bits = pattern.load();
      if (bits != 0x00 && bits != 0xFF) return false;
    }
  }
  return g_led.beepsWanted == 0 && g_led.buzzerState == BuzzerIdle && BuzzerBeepCount.load() == 0;
}

// After the tick done at `last`: while quiet, sleeps until a request
// (`seen` taken before the tick), then moves `last` and the step counters
// on by the ticks slept through, as LedTick would have.
void sleep_while_quiet(std::chrono::steady_clock::time_point& last, uint64_t seen) {
  if (!quiet()) return;
  const auto period = std::chrono::milliseconds(kTickMs);
  while (g_requests.seen() == seen && !xTaskStopRequested()) {
    g_requests.wait(seen, std::chrono::steady_clock::now() + std::chrono::hours(1));
  }
  auto ticks = (std::chrono::steady_clock::now() - last) / period;
  if (ticks <= 0) return;
  last += ticks * period;
  uint8_t speed = std::max<uint8_t>(1, g_stepSpeed.load());
  auto total = g_led.tick + ticks;
  g_led.step = static_cast<uint8_t>((g_led.step + total / speed) & 7);
  g_led.tick = static_cast<uint8_t>(total % speed);
}

}  // namespace

void LedTask(void*) {
  auto last = std::chrono::steady_clock::now();  // the time of the tick done
  while (!xTaskStopRequested()) {
    uint64_t seen = g_requests.seen();
    LedTick();
    sleep_while_quiet(last, seen);
    vTaskDelayUntil(last, kTickMs);
  }
  AT32_SetBuzzer(0);
}
