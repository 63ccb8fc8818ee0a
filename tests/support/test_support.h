// Helpers shared by the tests: temporary sandboxes, waiting on a condition
// with a deadline, child processes with captured output, the simulator.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Polls pred until it holds or the deadline passes; returns pred().
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A loop that keeps a drift-free schedule, seen from outside: by `atMs`
// (steady clock, ms) it had made `events` (cycles, frames, edges).
//
// On a loaded machine a thread may be held up at any time for any while,
// so no gap between two events is bounded. Two things hold all the same:
// no event comes before its place in the schedule, and a loop held up
// makes its missed cycles up, so it catches up with the schedule again.
struct LoopProgress {
  long long atMs;
  long long events;
};

// No observation is ahead of a schedule of one event per `periodMs` that
// began at `startMs` at the earliest (taken before the loop could start):
// events <= 1 + (atMs - startMs) / periodMs.
testing::AssertionResult never_ahead_of_schedule(const std::vector<LoopProgress>& seen, long long startMs,
                                                 long long periodMs);

// The last observation has caught up, within `slack` events, with a
// schedule of one event per `periodMs` counted from the first. Wait on it
// with a deadline: a loop held up just then catches up again soon after.
bool caught_up_with_schedule(const std::vector<LoopProgress>& seen, long long periodMs, long long slack);

// Keeps every log line of the process while it lives (one at a time).
class LogLines {
 public:
  LogLines();
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  // The lines kept so far that contain `text`.
  size_t count(const std::string& text) const;
  // The lines kept so far at `level` ("ERR", "WARN", ...) whose message is
  // exactly `message`.
  size_t count(const std::string& level, const std::string& message) const;
  // Every line kept so far, oldest first.
  std::vector<std::string> lines() const;
};

// The board's modules as the process started them, for a fixture to call
// before its test and after it has stopped the test's tasks: the
// coprocessor link (images, queue, tick, clock, input age), both
// contactors open and the stop latch cleared, the pilot's hold released,
// the fault scan's counters, bits and codes, both guns measured and
// scanned, no plug-in handler, the LEDs, the meters' values and poll, the
// card reader's link fault and the PLC link's sessions, counts and ports.
void reset_board();

// The steady clock in ms, as the simulator stamps frames.
long long steady_ms();

// The CPU time one thread of the process has used, in ms (a task's
// thread.native_handle()); -1 when it cannot be read.
long long thread_cpu_ms(std::thread::native_handle_type thread);

// Waits until the process's thread `tid` (its gettid()) has been seen
// blocked at two looks in a row ("S" in its /proc stat: asleep in a wait,
// not passing a lock), or the deadline passes; returns whether it was.
// A test whose thread must act only once another waits (a sender and a
// receiver, a lock and its waiter) waits on this, not on a pace.
bool wait_until_blocked(pid_t tid, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child process with its standard output and error collected by threads.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~ChildProcess();  // SIGKILL and reap if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }
  // Sends a signal; waits for the exit and returns its status (exit code,
  // or 128 + signal) or -1 when it did not end within the deadline.
  int stop(int signal, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Waits for the exit without signalling.
  int wait(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool running();

 private:
  void collect(int fd, std::string& sink);
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::thread outReader_;
  std::thread errReader_;
};

// The simulator on its own sandbox root, ready when constructed.
class Simulator {
 public:
  explicit Simulator(const std::string& root);
  ~Simulator();
  // Sends one control command and returns the answer line.
  std::string command(const std::string& line);
  ChildProcess& process() { return process_; }

 private:
  std::string root_;
  ChildProcess process_;
};

// Sends one command to the simulator of a sandbox root.
std::string sim_command(const std::string& root, const std::string& line);

// Standard error captured from construction (gtest's capture) until
// take(); also given back when an assertion ends the test first, so no
// capture file is left behind.
class CapturedStderr {
 public:
  CapturedStderr() { testing::internal::CaptureStderr(); }
  ~CapturedStderr() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// Standard output captured the same way.
class CapturedStdout {
 public:
  CapturedStdout() { testing::internal::CaptureStdout(); }
  ~CapturedStdout() {
    if (!taken_) testing::internal::GetCapturedStdout();
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

// A file made immutable (chattr +i) while the object lives: it cannot be
// written, renamed or removed, also by root. ok() is false where the file
// system or the process's rights do not allow it (the test then skips).
class ImmutableFile {
 public:
  explicit ImmutableFile(std::string path);
  ~ImmutableFile();
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool ok() const { return ok_; }
  // Makes the file writable again.
  void release();

 private:
  bool set(bool on);
  std::string path_;
  bool ok_ = false;
};

// A size-limited tmpfs mounted on a folder of the test's own sandbox (a
// real full disk), unmounted with the object. ok() is false where the
// process may not mount (the test then skips).
class SmallTmpfs {
 public:
  SmallTmpfs(std::string folder, const std::string& size);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool ok() const { return ok_; }
  // Fills what is left of the file system with one file.
  void fill() const;
  // Gives the room back.
  void free() const;

 private:
  std::string filler() const { return folder_ + "/filler"; }
  std::string folder_;
  bool ok_ = false;
};

// A descriptor for asking which locks are held on a file, opened before
// SQLite takes any: closing it while SQLite holds a lock would drop that
// lock itself, so it is closed only with the object, once the test is done.
class LockProbe {
 public:
  explicit LockProbe(const std::string& path);
  ~LockProbe();
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;

  bool open() const { return fd_ >= 0; }

  // True when a lock anyone holds on the byte at `offset` conflicts with a
  // write lock. Asked as an open file description lock, which conflicts
  // with this process's own record locks too.
  bool write_lock_conflicts(off_t offset) const;

 private:
  int fd_;
};

// SQLite's lock byte of a writer in a rollback-journal file.
inline constexpr off_t kSqliteReservedByte = 0x40000001;
// The first byte of SQLite's shared range: a connection to a file in WAL
// mode holds a read lock on it for as long as it is open.
inline constexpr off_t kSqliteSharedByte = 0x40000002;

std::string read_file(const std::string& path);

// Bytes as upper-case hex pairs separated by blanks ("01 03 40 00").
std::string hex_bytes(const std::vector<uint8_t>& bytes);

}  // namespace testing_support
