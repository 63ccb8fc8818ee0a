// Software timers. Each timer has one thread of its own that runs its
// callback, so two callbacks of one timer never overlap and none runs on
// the thread that started it. Expiries follow the monotonic clock.
#pragma once

#include <cstdint>
#include <memory>

struct TimerHandle;
using TimerCallback = void (*)(TimerHandle* timer);

// A new timer, not yet running, or nullptr. autoReload != 0 repeats it.
// `context` is kept for the callback (pvTimerGetTimerID).
TimerHandle* xTimerCreate(const char* name, uint32_t periodMs, uint32_t autoReload,
                          TimerCallback callback, void* context = nullptr);

// Arms the timer: first expiry one period from now. 0, or -1 for none.
int xTimerStart(TimerHandle* timer);

// Disarms the timer. 0, or -1 for none.
int xTimerStop(TimerHandle* timer);

// Stops the timer and frees it; a callback may delete its own timer.
// After it returns no callback of the timer runs any more (unless it is
// the calling callback itself). nullptr is ignored.
void xTimerDelete(TimerHandle* timer);

void* pvTimerGetTimerID(const TimerHandle* timer);

// From the timer's own callback: the next `ticks` - 1 expiries of this
// auto-reload timer would find nothing to do, so its thread sleeps through
// them (0 or 1: the next expiry as usual). The expiries stay on their grid.
void vTimerSleepTicks(TimerHandle* timer, uint32_t ticks);
// Any thread: something is to be done, so a timer sleeping through
// expiries fires again at its next grid point. nullptr is ignored.
void vTimerWake(TimerHandle* timer);

struct TimerDeleter {
  void operator()(TimerHandle* timer) const { xTimerDelete(timer); }
};
using TimerPtr = std::unique_ptr<TimerHandle, TimerDeleter>;
