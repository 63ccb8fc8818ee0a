#include "host/command_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "host/sandbox.h"

namespace host {
namespace {

std::mutex g_standInMutex;
std::map<std::string, CommandStandIn>& stand_ins() {
  static std::map<std::string, CommandStandIn> table;
  return table;
}

#ifdef STATION_HOST_BUILD
std::string program_name(const std::string& arg0) {
  auto slash = arg0.rfind('/');
  return slash == std::string::npos ? arg0 : arg0.substr(slash + 1);
}

std::string join(const CommandArgs& argv, const SecretArgs& secret) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (!line.empty()) line += ' ';
    if (std::find(secret.begin(), secret.end(), i) != secret.end()) {
      line += "******";
      continue;
    }
    for (char c : argv[i]) line += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return line;
}
#endif

// Forks and execs the vector; the child keeps only descriptors 0 to 2.
int spawn_and_wait(const CommandArgs& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    for (int fd = 3, max = static_cast<int>(sysconf(_SC_OPEN_MAX)); fd < max; ++fd) close(fd);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#ifdef STATION_HOST_BUILD
// Serialises the records, so that a rotation and the lines around it keep
// their order and no line lands in a file being renamed.
std::mutex g_recordMutex;

void record(const CommandArgs& argv, const SecretArgs& secret = {}) {
  std::string path = command_log_path();
  if (path.empty()) return;
  const std::string line = join(argv, secret) + "\n";
  std::lock_guard lock(g_recordMutex);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // A line that would take the file past its bound goes to a fresh one;
  // the full file becomes the older one (a reader that has it open reads
  // it to its end).
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + line.size() > kCommandLogLimit) {
    close(fd);
    if (std::rename(path.c_str(), (path + ".1").c_str()) != 0) return;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
  }
  // One write per line keeps each line whole.
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

// "tar", "unzip" and "cp" may run when every absolute path they name lies
// inside the sandbox.
bool may_really_run(const CommandArgs& argv) {
  static const char* const kAllowed[] = {"tar", "unzip", "cp"};
  std::string program = program_name(argv[0]);
  bool allowed = false;
  for (const char* name : kAllowed) allowed = allowed || program == name;
  if (!allowed) return false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    auto slash = arg.find('/');
    if (slash == std::string::npos) continue;
    // "-C/dir" or "-d" followed by a path: check the path part.
    std::string path = arg.substr(slash);
    if (arg.find("..") != std::string::npos || !inside_sandbox(path)) return false;
  }
  return true;
}
#endif

}  // namespace

std::string command_log_path() {
#ifdef STATION_HOST_BUILD
  std::string root = sandbox_root();
  return root.empty() ? std::string() : root + "/var/log/commands.log";
#else
  return {};
#endif
}

void set_command_stand_in(const std::string& program, CommandStandIn standIn) {
  std::lock_guard lock(g_standInMutex);
  if (standIn) {
    stand_ins()[program] = std::move(standIn);
  } else {
    stand_ins().erase(program);
  }
}

void add_command_stand_in(const std::string& program, CommandStandIn standIn) {
  std::lock_guard lock(g_standInMutex);
  stand_ins().try_emplace(program, std::move(standIn));
}

void reset_command_stand_ins() {
  std::lock_guard lock(g_standInMutex);
  stand_ins().clear();
}

int run_command(const CommandArgs& argv, const SecretArgs& secret) {
  if (argv.empty() || argv[0].empty()) return -1;
#ifdef STATION_HOST_BUILD
  record(argv, secret);
  CommandStandIn standIn;
  {
    std::lock_guard lock(g_standInMutex);
    auto it = stand_ins().find(program_name(argv[0]));
    if (it != stand_ins().end()) standIn = it->second;
  }
  if (standIn) return standIn(argv);
  if (may_really_run(argv)) return spawn_and_wait(argv);
  return 0;
#else
  (void)secret;
  return spawn_and_wait(argv);
#endif
}

void reboot_station() {
  std::fflush(stdout);
  std::fflush(stderr);
  sync();
#ifdef STATION_HOST_BUILD
  record({"reboot"});
  std::_Exit(kRebootExitStatus);
#else
  spawn_and_wait({"reboot"});
  for (;;) pause();
#endif
}

}  // namespace host
