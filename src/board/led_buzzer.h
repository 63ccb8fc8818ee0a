// Indicator LEDs and buzzer: three channels per gun playing 8-step blink
// patterns in step with each other, and a buzzer that sounds a requested
// number of beeps. Everything goes out through the coprocessor's registers.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr uint8_t kLedStepTicks = 10;      // 50 ms ticks per step
inline constexpr uint8_t kLedFastStepTicks = 5;

// A number of beeps asked for; storing one wakes the LED task.
class BeepRequest {
 public:
  void store(uint8_t beeps);
  BeepRequest& operator=(uint8_t beeps) {
    store(beeps);
    return *this;
  }
  uint8_t load() const { return beeps_.load(); }
  uint8_t exchange(uint8_t beeps) { return beeps_.exchange(beeps); }

 private:
  std::atomic<uint8_t> beeps_{0};
};

// Beeps wanted: 1 for a card accepted or enrolled, 3 for one refused. The
// LED task takes the request when it starts the sequence, so a request
// made while another plays follows it instead of being lost.
extern BeepRequest BuzzerBeepCount;

// Task body: one LedTick every 50 ms until asked to stop. While nothing
// blinks and the buzzer is idle the task sleeps through the ticks (they
// would change no output) until a pattern or a beep is asked for; the
// step counters go on as if the ticks had run.
void LedTask(void* argument);

// Stores the station-wide step speed (fast or not) and, for gun 0 or 1,
// the gun's patterns: pattern 1 drives channel 3, pattern 2 channel 2,
// pattern 3 channel 1. Bit 7 is the first step.
void SetLedPattern(uint8_t gun, uint8_t pattern1, uint8_t pattern2, uint8_t pattern3,
                   uint8_t fast);

// Channel levels (0 or 1000) of gun 0, or gun 1 for any other gun.
void LedSetChannel1(uint16_t level, uint8_t gun);
void LedSetChannel2(uint16_t level, uint8_t gun);
void LedSetChannel3(uint16_t level, uint8_t gun);

// One 50 ms pass: channels, step, buzzer.
void LedTick();
// Back to the start state (patterns off, normal speed, buzzer idle).
void LedReset();
