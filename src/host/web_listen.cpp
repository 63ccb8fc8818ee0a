#include "host/web_listen.h"

#include <cstdlib>

namespace host {

std::string web_listen_address() {
#ifdef STATION_HOST_BUILD
  const char* value = std::getenv(kWebListenVariable);
  if (value != nullptr && *value != '\0') return value;
#endif
  return kDefaultWebListen;
}

}  // namespace host
