/*
 * Implements the shared test helpers: the board reset, a capture of the process's log lines,
 * polling with a deadline, checks of a loop's schedule, temporary folders, and child processes
 * whose output threads gather into strings. It also covers the simulator with its control socket
 * and scoped file-system conditions: lock queries, immutable files and a full tmpfs. Waiting goes
 * through wait_until, which ChildProcess::wait, wait_until_blocked and the Simulator's readiness
 * check build on. The log lines live in one global vector behind a mutex, so only one LogLines
 * should be alive at a time, and the listener may append to it from any thread.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "board/adc_measure.h"
#include "board/at32_link.h"
#include "board/card_reader.h"
#include "board/contactor.h"
#include "board/cp_pwm.h"
#include "board/fault_scan.h"
#include "board/led_buzzer.h"
#include "board/meter.h"
#include "board/plc_link.h"
#include "core/hex_text.h"
#include "core/logger.h"

#ifndef STATION_SIM_BIN
// execv does not search PATH, so this default name is looked for relative to the working
// directory.
#define STATION_SIM_BIN "station-sim"
#endif

namespace testing_support {

void reset_board() {
  AT32_Reset();
  Contactor_Reset();
  CP_PWM_ReleaseHold();
  FaultScan_Reset();
  // The gun counts are set after FaultScan_Reset, so a test that changed them leaves both modules
  // at two guns.
  FaultScan_SetGunCount(2);
  ADC_SetGunCount(2);
  ADC_SetPlugInHandler(nullptr);
  LedReset();
  meter_reset();
  M1CardLinkFault = 0;
  PLC_ResetLink();
}

namespace {
std::mutex g_logLinesMutex;
std::vector<std::string> g_logLines;

// Called by the logger for each line, possibly from other threads, hence the lock. The first
// argument is ignored.
void keep_log_line(uint32_t, const char* line) {
  std::lock_guard lock(g_logLinesMutex);
  g_logLines.emplace_back(line);
}
}  // namespace

// Lines of any earlier LogLines are dropped before the listener is set, so counts start from zero.
LogLines::LogLines() {
  {
    std::lock_guard lock(g_logLinesMutex);
    g_logLines.clear();
  }
  log_set_listener(keep_log_line);
}

LogLines::~LogLines() { log_set_listener(nullptr); }

size_t LogLines::count(const std::string& text) const {
  std::lock_guard lock(g_logLinesMutex);
  return static_cast<size_t>(std::count_if(g_logLines.begin(), g_logLines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

// Matches a line holding " [level] " anywhere and ending in " - message". count("ERR", "disk
// full") counts "... [ERR] x - disk full" but not "... [ERR] x - disk full again".
size_t LogLines::count(const std::string& level, const std::string& message) const {
  const std::string tag = " [" + level + "] ";
  const std::string end = " - " + message;
  std::lock_guard lock(g_logLinesMutex);
  return static_cast<size_t>(std::count_if(g_logLines.begin(), g_logLines.end(), [&](const std::string& line) {
    return line.find(tag) != std::string::npos && line.ends_with(end);
  }));
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard lock(g_logLinesMutex);
  return g_logLines;
}

// Checks every 5 ms. The last check after the deadline lets a condition that became true during
// the final sleep still count, and a zero deadline still evaluates pred once.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

testing::AssertionResult never_ahead_of_schedule(const std::vector<LoopProgress>& seen, long long startMs,
                                                 long long periodMs) {
  for (const LoopProgress& p : seen) {
    // Uses integer division. With a period of 100 ms, at 250 ms after the start at most 1 + 2 = 3
    // events pass; the 1 admits an event at the start itself.
    if (p.events > 1 + (p.atMs - startMs) / periodMs) {
      return testing::AssertionFailure() << p.events << " events " << p.atMs - startMs
                                         << " ms after the start, ahead of one per " << periodMs << " ms";
    }
  }
  return testing::AssertionSuccess();
}

bool caught_up_with_schedule(const std::vector<LoopProgress>& seen, long long periodMs, long long slack) {
  // Fewer than two observations give no span to judge, so the answer is false.
  if (seen.size() < 2) return false;
  const LoopProgress& first = seen.front();
  const LoopProgress& last = seen.back();
  // Example: the first observation is at 1000 ms with 5 events and the last at 2000 ms with 13,
  // with a period of 100 and a slack of 2. Then 8 >= 10 - 2 holds.
  return last.events - first.events >= (last.atMs - first.atMs) / periodMs - slack;
}

long long steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long long thread_cpu_ms(std::thread::native_handle_type thread) {
  clockid_t clock{};
  timespec used{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &used) != 0) return -1;
  // Seconds and nanoseconds are folded into whole milliseconds, truncating the remainder.
  return static_cast<long long>(used.tv_sec) * 1000 + used.tv_nsec / 1000000;
}

namespace {
// The state letter of /proc/self/task/<tid>/stat (after the name, which
// may hold spaces and parentheses); 0 when it cannot be read.
char thread_state(pid_t tid) {
  // The name sits in parentheses and may itself contain ')', so the last ')' is taken. The state
  // letter is two characters after it, past one space.
  const std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  const size_t nameEnd = stat.rfind(')');
  return nameEnd == std::string::npos || nameEnd + 2 >= stat.size() ? 0 : stat[nameEnd + 2];
}
}  // namespace

bool wait_until_blocked(pid_t tid, std::chrono::milliseconds deadline) {
  bool blockedBefore = false;
  return wait_until(
      [&] {
        // One look can catch a thread passing briefly through a sleep, so two consecutive looks at
        // 'S' are needed. Any other state resets the pair.
        const bool blocked = thread_state(tid) == 'S';
        const bool twice = blocked && blockedBefore;
        blockedBefore = blocked;
        return twice;
      },
      deadline);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "station-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place in the string's buffer, so pattern then holds the created
  // folder's name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps all four ends out of the exec'd program. dup2 onto descriptors 1 and 2 clears
  // the flag on those copies only.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // In the child only: an entry "NAME=value" sets NAME, and a bare "NAME" removes it from the
    // inherited environment.
    for (const auto& e : env) {
      auto eq = e.find('=');
      if (eq == std::string::npos) {
        unsetenv(e.c_str());
      } else {
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
    execv(args[0], args.data());
    // _exit runs none of the parent's atexit handlers or stream flushes in the child. A failed
    // exec shows up as status 127.
    _exit(127);
  }
  // The parent closes its write ends so each reader sees end of file once the child and everything
  // holding those ends has exited.
  close(outPipe[1]);
  close(errPipe[1]);
  outReader_ = std::thread([this, fd = outPipe[0]] { collect(fd, out_); });
  errReader_ = std::thread([this, fd = errPipe[0]] { collect(fd, err_); });
}

// Runs on one thread per pipe until end of file. It shares mutex_ with out() and err().
void ChildProcess::collect(int fd, std::string& sink) {
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    std::lock_guard lock(mutex_);
    sink.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
}

ChildProcess::~ChildProcess() {
  if (running()) stop(SIGKILL);
  // The joins come after the kill because the readers only end once the pipes reach end of file.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool ChildProcess::running() {
  // Once reaped the pid may be reused, so waitpid is not called again after reaped_ is set.
  if (reaped_ || pid_ <= 0) return false;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    // A death by signal is encoded as a shell does it: killed by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // A failing waitpid (-1) also reads as not running and leaves status_ at -1.
  return r == 0;
}

int ChildProcess::wait(std::chrono::milliseconds deadline) {
  // On a timeout the reader threads are left running and -1 is returned.
  if (!wait_until([this] { return !running(); }, deadline)) return -1;
  // The exit closes the pipes; collect everything before answering.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return status_;
}

int ChildProcess::stop(int signal, std::chrono::milliseconds deadline) {
  // A child already reaped is not signalled, and wait then returns its stored status at once.
  if (running()) kill(pid_, signal);
  return wait(deadline);
}

Simulator::Simulator(const std::string& root)
    : root_(root), process_({STATION_SIM_BIN, "--root", root}) {
  // Readiness is "ready" on a line of the collected standard output. A simulator that exits early
  // is noticed only when wait_until's default deadline runs out.
  if (!wait_until([this] { return process_.out().find("ready\n") != std::string::npos; })) {
    throw std::runtime_error("simulator did not become ready: " + process_.err());
  }
}

Simulator::~Simulator() { process_.stop(SIGTERM); }

std::string Simulator::command(const std::string& line) { return sim_command(root_, line); }

std::string sim_command(const std::string& root, const std::string& line) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = root + "/run/sim.sock";
  // A path longer than sun_path is cut short, and the zeroed last byte keeps it terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return "error: cannot connect";
  }
  std::string request = line + "\n";
  ssize_t written = write(fd, request.data(), request.size());
  (void)written;
  // The answer is read a byte at a time up to its first newline, which is dropped. End of file or
  // an error ends it early with whatever had arrived.
  std::string reply;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') reply += c;
  close(fd);
  return reply;
}

std::string hex_bytes(const std::vector<uint8_t>& bytes) { return hex_upper(bytes.data(), bytes.size(), " "); }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

LockProbe::LockProbe(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}

LockProbe::~LockProbe() {
  if (fd_ >= 0) ::close(fd_);
}

bool LockProbe::write_lock_conflicts(off_t offset) const {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = 1;
  if (::fcntl(fd_, F_OFD_GETLK, &lock) != 0) {
    // A failed query marks the test failed and answers false instead of throwing.
    ADD_FAILURE() << "F_OFD_GETLK: " << std::strerror(errno);
    return false;
  }
  // F_OFD_GETLK leaves l_type at F_UNLCK when nothing conflicts. Otherwise it overwrites the
  // struct with a lock that does conflict.
  return lock.l_type != F_UNLCK;
}

ImmutableFile::ImmutableFile(std::string path) : path_(std::move(path)) { ok_ = set(true); }

ImmutableFile::~ImmutableFile() { release(); }

void ImmutableFile::release() {
  // Only a flag this object set is cleared. ok_ then goes false, so a second release or the
  // destructor does nothing.
  if (ok_) set(false);
  ok_ = false;
}

bool ImmutableFile::set(bool on) {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first so only the immutable bit changes. Failure of either ioctl
  // gives false.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

SmallTmpfs::SmallTmpfs(std::string folder, const std::string& size) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  // A failed mount leaves ok_ false, and the folder stays as created on the underlying file
  // system.
  ok_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs() {
  // MNT_DETACH unmounts lazily, so a file still open there does not make the unmount fail.
  if (ok_) ::umount2(folder_.c_str(), MNT_DETACH);
}

void SmallTmpfs::fill() const {
  const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const std::string block(4096, 'f');
  // Whole 4096-byte blocks are written until one fails, then single bytes, so the last partial
  // block of room is taken too.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

// Removing the filler gives its room back, and the mount stays in place.
void SmallTmpfs::free() const { ::unlink(filler().c_str()); }

}  // namespace testing_support
