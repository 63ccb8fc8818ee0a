// Another program holding a store's file locked for writing, as the
// end-to-end helpers' "hold" commands play it: the lock is taken before
// "held" is printed and given back on SIGTERM or SIGINT. Exit status 0, or
// 1 when the lock could not be taken.
#pragma once

#include <signal.h>

#include <cstdio>
#include <string>

#include "storage/sqlite_helpers.h"

inline int hold_store(const std::string& path) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  SqliteDb db = open_database(path.c_str());
  if (!db || sqlite3_exec(db.get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot lock %s\n", path.c_str());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  sqlite3_exec(db.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
  return 0;
}
