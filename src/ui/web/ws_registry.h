// The console's open WebSocket connections by id, and the rules that keep
// their number bounded, so that idle or hostile connections cannot hold
// every worker of the server.
//
// CivetWeb runs each connection on one of its worker threads and reuses
// its connection objects, so no other thread may keep a connection
// pointer. The message worker sends its answers through this registry by
// connection id: the write happens under the registry's mutex, and the
// connection's close handler removes its entry under the same mutex, so a
// write never reaches a closed or reused connection. An answer for an id
// that is gone or closing is dropped.
//
// Closing a connection: it is marked closing (it takes no more messages)
// and its socket is shut down, which wakes its worker at once whatever the
// client does; a connection whose socket is unknown gets a close frame
// instead. The rules:
// - a connection that has not logged in within the log-in window closes;
// - a connection silent for the idle time closes;
// - a new connection beyond the cap per client address, or beyond the
//   total cap, closes one other connection first: one that has not logged
//   in before one that has, the longest silent first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

struct mg_connection;

namespace web {

struct WsLimits {
  size_t total = 8;               // open WebSockets at most
  size_t perAddress = 4;          // from one client address at most
  uint64_t loginWindowMs = 30000;  // to show a log-in
  uint64_t idleMs = 300000;        // without a message of its own
};

// Why the registry closed a connection (for the log).
enum class CloseCause { NoLogin, Idle, Room };

class ConnectionRegistry {
 public:
  using Report = std::function<void(const void* conn, CloseCause cause, uint64_t silentMs, const std::string& remote)>;

  explicit ConnectionRegistry(WsLimits limits = {});

  // Registers an open WebSocket from `remote`; `closing` is the
  // connection's own flag, `fd` its socket (-1 unknown). Makes room first
  // (see above). Returns the connection's id (never 0).
  uint64_t add(mg_connection* conn, std::atomic<bool>* closing, int fd, const std::string& remote, uint64_t nowMs,
               const Report& report = {});
  void remove(uint64_t id);

  // A message arrived on the connection.
  void touch(uint64_t id, uint64_t nowMs);
  // The connection showed a valid log-in.
  void logged_in(uint64_t id);

  // One text frame to the connection when it is registered and not
  // closing; false otherwise.
  bool send_text(uint64_t id, std::string_view text);

  // Closes the connections the log-in window and the idle time close at
  // `nowMs`. Returns how many.
  size_t enforce(uint64_t nowMs, const Report& report = {});

  // Blocks while no connection is registered; false once a stop is asked.
  bool wait_for_connections(std::stop_token stop);

  size_t size() const;

 private:
  struct Entry {
    mg_connection* conn;
    std::atomic<bool>* closing;
    int fd;
    std::string remote;
    uint64_t openedMs;
    uint64_t activeMs;  // the last message, or the opening
    bool loggedIn;
  };
  // Under mutex_.
  void close_locked(Entry& entry, CloseCause cause, uint64_t nowMs, const Report& report);
  // The entry to close to make room among those `counts` selects, other
  // than `except`; null when none is open.
  Entry* victim_locked(const std::function<bool(const Entry&)>& counts, uint64_t except);

  WsLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<uint64_t, Entry> entries_;
  uint64_t nextId_ = 1;
};

}  // namespace web
