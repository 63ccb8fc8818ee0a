// A program started from an argument vector and left running beside the
// station (the modem's connection manager). The object owns the child:
// destroying it stops the program (SIGTERM, then SIGKILL after a grace
// time) and reaps it, so no child is left behind or becomes a zombie.
//
// The child keeps only descriptors 0 to 2. The host build never starts
// anything: it records the command line like run_command, asks the
// program's stand-in (exit status 0 = the program runs), and counts the
// programs it pretends are running.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "host/command_runner.h"

namespace host {

class BackgroundProcess {
 public:
  // Starts `path` with argv (argv[0] is the name the program sees). Returns
  // nothing when the fork fails. A program that cannot be executed exits
  // at once with status 1 after printing "<argv[0]> failed".
  // Arguments at the `secret` positions are never recorded.
  static std::unique_ptr<BackgroundProcess> start(const std::string& path, const CommandArgs& argv,
                                                  const SecretArgs& secret = {});

  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // True while the program runs; reaps it without waiting once it ended.
  bool running();

 private:
  BackgroundProcess() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Host build: how many started programs are pretended to be running.
int background_processes_running();

}  // namespace host
