// Where a module keeps the seams the app wired into it.
//
// A module that must reach a module above it, or one not built yet,
// declares what it needs as a struct of std::function members in its own
// "<module>_seams.h" and keeps it in a SeamSlot. The app fills every member
// once at start-up, before any task starts (src/app/wiring.cpp): the real
// module's function where it exists, a named stand-in where not. The
// module calls the members without testing them: the app's designated
// initializers make a member left out a compile error.
#pragma once

#include <memory>
#include <mutex>

#include "core/logger.h"

template <class Seams>
class SeamSlot {
 public:
  // `module` names the module in the log line of a use before wiring.
  explicit SeamSlot(const char* module) : module_(module) {}

  // Start-up, before the module's threads run (tests: between runs).
  void wire(Seams seams) {
    auto next = std::make_shared<const Seams>(std::move(seams));
    std::lock_guard lock(mutex_);
    current_ = std::move(next);
  }

  // Any thread: the seams wired last. Before the first wire every member
  // is empty (logged once; calling one throws std::bad_function_call):
  // the station wires at start-up, a test calls wire_modules() or wires
  // its own seams first.
  std::shared_ptr<const Seams> get() const {
    std::lock_guard lock(mutex_);
    if (!current_) {
      LOGE("%s: seams used before they were wired", module_);
      current_ = std::make_shared<const Seams>();
    }
    return current_;
  }

 private:
  const char* module_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const Seams> current_;
};
