/*
 * Keeps open WebSockets in a map keyed by increasing id and does every write and close under one
 * mutex. add registers an entry and then closes others beyond the caps, enforce applies the log-in
 * and idle limits, and each close goes through close_locked. A closed entry stays in the map,
 * flagged closing, until remove erases it.
 */
#include "ui/web/ws_registry.h"

#include <civetweb.h>

#include "ui/web/conn_socket.h"

namespace web {

ConnectionRegistry::ConnectionRegistry(WsLimits limits) : limits_(limits) {}

void ConnectionRegistry::close_locked(Entry& entry, CloseCause cause, uint64_t nowMs, const Report& report) {
  // The shared flag is swapped, so a connection picked by both add and enforce is reported and
  // shut down once.
  if (entry.closing->exchange(true)) return;
  // Clamped to 0 if the clock reads earlier than activeMs, instead of wrapping around.
  if (report) report(entry.conn, cause, nowMs >= entry.activeMs ? nowMs - entry.activeMs : 0, entry.remote);
  if (shut_down_socket(entry.fd)) return;
  static constexpr char kNormalClosure[] = {'\x03', '\xe8'};
  mg_websocket_write(entry.conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, kNormalClosure, sizeof kNormalClosure);
}

ConnectionRegistry::Entry* ConnectionRegistry::victim_locked(const std::function<bool(const Entry&)>& counts,
                                                             uint64_t except) {
  Entry* victim = nullptr;
  // Not logged in beats logged in; among equals, the smallest activeMs wins and ties keep the
  // lowest id. Example: A(logged in, 100), B(not, 500), C(not, 200) gives C.
  for (auto& [id, entry] : entries_) {
    if (id == except || entry.closing->load() || !counts(entry)) continue;
    bool better = victim == nullptr || (victim->loggedIn && !entry.loggedIn) ||
                  (victim->loggedIn == entry.loggedIn && entry.activeMs < victim->activeMs);
    if (better) victim = &entry;
  }
  return victim;
}

uint64_t ConnectionRegistry::add(mg_connection* conn, std::atomic<bool>* closing, int fd, const std::string& remote,
                                 uint64_t nowMs, const Report& report) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    // The new entry is counted at once but excluded as a victim, so it always survives. For
    // example, a fifth connection from one address closes one of the other four.
    entries_[id] = Entry{conn, closing, fd, remote, nowMs, nowMs, false};
    const auto open = [this](const std::function<bool(const Entry&)>& counts) {
      size_t n = 0;
      for (const auto& [other, entry] : entries_) n += !entry.closing->load() && counts(entry) ? 1 : 0;
      return n;
    };
    const auto sameAddress = [&remote](const Entry& entry) { return entry.remote == remote; };
    const auto any = [](const Entry&) { return true; };
    while (open(sameAddress) > limits_.perAddress) {
      Entry* victim = victim_locked(sameAddress, id);
      if (victim == nullptr) break;
      close_locked(*victim, CloseCause::Room, nowMs, report);
    }
    // The total cap is checked after the per-address cap; closing entries no longer count toward
    // either.
    while (open(any) > limits_.total) {
      Entry* victim = victim_locked(any, id);
      if (victim == nullptr) break;
      close_locked(*victim, CloseCause::Room, nowMs, report);
    }
  }
  // Notified after unlocking; this wakes wait_for_connections, which only waits for a non-empty
  // map.
  changed_.notify_all();
  return id;
}

void ConnectionRegistry::remove(uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

void ConnectionRegistry::touch(uint64_t id, uint64_t nowMs) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.activeMs = nowMs;
}

void ConnectionRegistry::logged_in(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.loggedIn = true;
}

bool ConnectionRegistry::send_text(uint64_t id, std::string_view text) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.closing->load()) return false;
  return mg_websocket_write(it->second.conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size()) > 0;
}

size_t ConnectionRegistry::enforce(uint64_t nowMs, const Report& report) {
  std::lock_guard lock(mutex_);
  size_t closed = 0;
  for (auto& [id, entry] : entries_) {
    if (entry.closing->load()) continue;
    // The log-in check comes first, so each entry is closed for one cause only. The comparison is
    // strict: opened at 1000 with a 30000 window, it closes at 31001 but not at 31000.
    if (!entry.loggedIn && nowMs >= entry.openedMs && nowMs - entry.openedMs > limits_.loginWindowMs) {
      close_locked(entry, CloseCause::NoLogin, nowMs, report);
      ++closed;
    } else if (nowMs >= entry.activeMs && nowMs - entry.activeMs > limits_.idleMs) {
      close_locked(entry, CloseCause::Idle, nowMs, report);
      ++closed;
    }
  }
  return closed;
}

bool ConnectionRegistry::wait_for_connections(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Returns the predicate at wake-up, so a stop while no entries exist gives false.
  return changed_.wait(lock, stop, [this] { return !entries_.empty(); });
}

size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace web
