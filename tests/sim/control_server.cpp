/*
 * Runs the simulator's line-based command socket on the shared loop. The constructor binds and
 * listens; each accepted connection gets a Client holding its descriptor and any partial input.
 * serve splits that input on newlines and writes one answer per line. Commands are dispatched by
 * their first word to handlers registered with add, and a later add under the same name replaces
 * the earlier handler.
 */
#include "sim/control_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace sim {

std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

ControlServer::ControlServer(SimLoop& loop, const std::string& socketPath)
    : loop_(loop), path_(socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path plus its terminator must fit in sun_path before it is copied.
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path_);
  std::strcpy(addr.sun_path, path_.c_str());
  // An existing file at the path would make bind fail, so it is removed first.
  unlink(path_.c_str());
  listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_.valid() || bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_.get(), 8) != 0) {
    throw std::runtime_error("cannot listen on " + path_);
  }
  loop_.watch(listener_.get(), [this] { accept_client(); });
  add("ping", [](const CommandWords&) { return std::string("ok"); });
}

ControlServer::~ControlServer() {
  for (auto& [fd, client] : clients_) loop_.unwatch(fd);
  loop_.unwatch(listener_.get());
  unlink(path_.c_str());
}

void ControlServer::add(const std::string& name, CommandHandler handler) {
  handlers_[name] = std::move(handler);
}

std::string ControlServer::answer(const std::string& line) const {
  CommandWords words = split_words(line);
  if (words.empty()) return "error: empty command";
  auto it = handlers_.find(words[0]);
  if (it == handlers_.end()) return "error: unknown command " + words[0];
  return it->second(words);
}

void ControlServer::accept_client() {
  int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  auto client = std::make_unique<Client>();
  client->fd.reset(fd);
  clients_[fd] = std::move(client);
  loop_.watch(fd, [this, fd] { serve(fd); });
}

void ControlServer::serve(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  Client& client = *it->second;
  char buffer[1024];
  ssize_t n = read(fd, buffer, sizeof buffer);
  // End of stream or a read error drops the client. It is unwatched before it is erased, so the
  // loop keeps no callback for a removed client.
  if (n <= 0) {
    loop_.unwatch(fd);
    clients_.erase(it);
    return;
  }
  client.pending.append(buffer, static_cast<size_t>(n));
  size_t end;
  // Input without a newline stays in `pending` until a later read completes the line. Several
  // lines that arrive in one read are each answered, in order.
  while ((end = client.pending.find('\n')) != std::string::npos) {
    std::string line = client.pending.substr(0, end);
    client.pending.erase(0, end + 1);
    std::string reply = answer(line) + "\n";
    ssize_t written = write(fd, reply.data(), reply.size());
    (void)written;
  }
}

}  // namespace sim
