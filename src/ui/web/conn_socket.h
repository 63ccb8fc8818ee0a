// The socket of a CivetWeb connection, for what the library offers no
// call for: the station's own address that the client reached, and a way
// to end a connection from another thread (shutdown wakes the connection's
// worker, which then closes it as if the client had left).
#pragma once

#include <optional>
#include <string>

namespace web {

struct ConnSocket {
  int fd = -1;
  std::string localAddress;  // the station's address the client connected to ("192.0.2.7", "::1")
};

// The open socket whose peer is remoteAddr:remotePort and whose own port is
// serverPort (the file descriptors are searched in order); none when no
// such socket is open. Call it on the connection's own thread, which keeps
// the socket open meanwhile.
std::optional<ConnSocket> find_connection_socket(const char* remoteAddr, int remotePort, int serverPort);

// Ends both directions of the socket; false when it failed.
bool shut_down_socket(int fd);

}  // namespace web
