// The console's open WebSocket connections by id.
//
// CivetWeb runs each connection on one of its worker threads and reuses
// its connection objects, so no other thread may keep a connection
// pointer. The message worker sends its answers through this registry by
// connection id: the write happens under the registry's mutex, and the
// connection's close handler removes its entry under the same mutex, so a
// write never reaches a closed or reused connection. An answer for an id
// that is gone or closing is dropped.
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

class ConnectionRegistry {
 public:
  // Registers an open WebSocket; `closing` is the connection's own flag,
  // set when the registry closes it. Returns the connection's id (never 0).
  uint64_t add(mg_connection* conn, std::atomic<bool>* closing);
  void remove(uint64_t id);

  // One text frame to the connection when it is registered and not
  // closing; false otherwise.
  bool send_text(uint64_t id, std::string_view text);

  // Sends a close frame to every registered connection that is not closing
  // yet and marks it closing; `report` is called with each such
  // connection first. Returns how many were closed.
  size_t close_all(const std::function<void(const void* conn)>& report);

  // Blocks while no connection is registered; false once a stop is asked.
  bool wait_for_connections(std::stop_token stop);

  size_t size() const;

 private:
  struct Entry {
    mg_connection* conn;
    std::atomic<bool>* closing;
  };
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<uint64_t, Entry> entries_;
  uint64_t nextId_ = 1;
};

}  // namespace web
