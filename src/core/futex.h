// A thread's sleep on a 32-bit word (Linux futex): one system call a wait,
// no lock to take again and wake others from afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// Sleeps while `word` holds `expected`, until the deadline on the steady
// clock (the monotonic one). False once the deadline has passed; true when
// woken, when the word differed already, or on a signal (look again).
bool futex_wait_until(std::atomic<uint32_t>& word, uint32_t expected,
                      std::chrono::steady_clock::time_point deadline);

// The same without a deadline.
void futex_wait(std::atomic<uint32_t>& word, uint32_t expected);

// Wakes every thread sleeping on `word`; change the word first.
void futex_wake_all(std::atomic<uint32_t>& word);
