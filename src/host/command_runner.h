// Runs the station's external commands from an argument vector, never
// through a shell.
//
// The host build records every command line in <root>/var/log/commands.log
// and never runs a command that would change the machine: only "tar",
// "unzip" and "cp" whose paths all lie inside the sandbox really run. The
// file is bounded: a line that would take it past kCommandLogLimit renames
// it to commands.log.1 (replacing the older one) and starts a fresh file,
// so the two together keep the last 1 to 2 MB of lines, each line whole.
// Other commands are answered by a stand-in registered for their program
// name (the network and modem simulations register theirs), or recorded
// and reported as successful.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host {

using CommandArgs = std::vector<std::string>;
// Positions in an argument vector whose text is never recorded (passwords).
using SecretArgs = std::vector<size_t>;
// A stand-in receives the whole argument vector and returns an exit status.
using CommandStandIn = std::function<int(const CommandArgs&)>;

// Runs argv[0] with its arguments and waits for it; returns its exit
// status, or -1 when it could not be started or the vector is empty.
// Arguments at the `secret` positions are recorded as "******".
int run_command(const CommandArgs& argv, const SecretArgs& secret = {});

// Host build: the stand-in that answers a program name (the last path
// component of argv[0]). An empty function removes it.
void set_command_stand_in(const std::string& program, CommandStandIn standIn);

// Registers the stand-in unless the program already has one (a test's
// own stays in place).
void add_command_stand_in(const std::string& program, CommandStandIn standIn);

// Tests: removes every stand-in, as the process started; the network's and
// the SD slot's come back with their next use.
void reset_command_stand_ins();

// The file that records the command lines of the host build.
std::string command_log_path();
// Its bound in bytes (a single longer line still gets a file of its own).
inline constexpr uint64_t kCommandLogLimit = 1024 * 1024;

// Ends the station as "reboot" does: flushes, records, and in the host
// build exits with kRebootExitStatus instead of restarting the machine.
[[noreturn]] void reboot_station();

inline constexpr int kRebootExitStatus = 99;

}  // namespace host
