// The simulator's control interface: a UNIX stream socket at
// <root>/run/sim.sock taking one command per line ("ping",
// "gpio get 4", ...) and answering one line per command.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "sim/sim_loop.h"

namespace sim {

using CommandWords = std::vector<std::string>;
// Answers a command; the words include the command name.
using CommandHandler = std::function<std::string(const CommandWords&)>;

class ControlServer {
 public:
  ControlServer(SimLoop& loop, const std::string& socketPath);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Registers a command by its first word.
  void add(const std::string& name, CommandHandler handler);
  // The answer to one command line ("error: ..." for an unknown one).
  std::string answer(const std::string& line) const;

 private:
  struct Client {
    UniqueFd fd;
    std::string pending;
  };
  void accept_client();
  void serve(int fd);

  SimLoop& loop_;
  std::string path_;
  UniqueFd listener_;
  std::map<std::string, CommandHandler> handlers_;
  std::map<int, std::unique_ptr<Client>> clients_;
};

std::vector<std::string> split_words(const std::string& line);

}  // namespace sim
