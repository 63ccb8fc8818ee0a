/*
 * Reads the host build's transfer deadline bound in whole seconds from the environment; trailing
 * characters or a value below 1 give none.
 */
#include "host/transfer_deadline.h"

#include <cstdlib>

namespace host {

std::optional<long> transfer_deadline_bound_s() {
#ifdef STATION_HOST_BUILD
  const char* value = std::getenv(kTransferDeadlineVariable);
  if (value != nullptr && *value != '\0') {
    char* end = nullptr;
    const long seconds = std::strtol(value, &end, 10);
    if (*end == '\0' && seconds >= 1) return seconds;
  }
#endif
  return std::nullopt;
}

}  // namespace host
