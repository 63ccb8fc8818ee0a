#include "ui/web/ws_registry.h"

#include <civetweb.h>

namespace web {

uint64_t ConnectionRegistry::add(mg_connection* conn, std::atomic<bool>* closing) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    entries_[id] = Entry{conn, closing};
  }
  changed_.notify_all();
  return id;
}

void ConnectionRegistry::remove(uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

bool ConnectionRegistry::send_text(uint64_t id, std::string_view text) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.closing->load()) return false;
  return mg_websocket_write(it->second.conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size()) > 0;
}

size_t ConnectionRegistry::close_all(const std::function<void(const void* conn)>& report) {
  std::lock_guard lock(mutex_);
  size_t closed = 0;
  for (auto& [id, entry] : entries_) {
    if (entry.closing->exchange(true)) continue;
    if (report) report(entry.conn);
    static constexpr char kNormalClosure[] = {'\x03', '\xe8'};
    mg_websocket_write(entry.conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, kNormalClosure,
                       sizeof kNormalClosure);
    ++closed;
  }
  return closed;
}

bool ConnectionRegistry::wait_for_connections(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  return changed_.wait(lock, stop, [this] { return !entries_.empty(); });
}

size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace web
