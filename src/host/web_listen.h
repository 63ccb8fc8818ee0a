// Where the web console listens.
//
// The target build listens on every IPv4 address, port 8080. The host
// build takes the address and port from the environment variable
// STATION_WEB_LISTEN ("127.0.0.1:0" picks a free port on loopback), so
// several stations run side by side on one machine; without it, 8080.
#pragma once

#include <string>

namespace host {

inline constexpr const char* kWebListenVariable = "STATION_WEB_LISTEN";
inline constexpr const char* kDefaultWebListen = "0.0.0.0:8080";

// "ADDRESS:PORT" of the web console's listener.
std::string web_listen_address();

}  // namespace host
