/*
 * Finds a CivetWeb connection's socket by scanning this process's open file descriptors. A
 * descriptor matches when its peer address, as text, and its peer port equal the client's, and its
 * own port is the server's. The match is returned with its own address. Descriptors that are not
 * connected sockets fail getpeername and are passed over.
 */
#include "ui/web/conn_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace web {
namespace {

// The scan stops below the descriptor limit but never goes past this many descriptors; it covers
// 1024 when the limit cannot be read.
constexpr rlim_t kMostDescriptors = 65536;

// The address and port of a socket address; none for other families.
std::optional<std::pair<std::string, int>> address_of(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::make_pair(std::string(text), static_cast<int>(ntohs(in->sin_port)));
  }
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::make_pair(std::string(text), static_cast<int>(ntohs(in6->sin6_port)));
  }
  return std::nullopt;
}

}  // namespace

std::optional<ConnSocket> find_connection_socket(const char* remoteAddr, int remotePort, int serverPort) {
  if (remoteAddr == nullptr) return std::nullopt;
  rlimit limit{};
  rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min(limit.rlim_cur, kMostDescriptors) : 1024;
  for (int fd = 0; static_cast<rlim_t>(fd) < last; ++fd) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    auto remote = address_of(peer);
    // The address is compared as the text inet_ntop gives, so remoteAddr must be spelled exactly
    // that way.
    if (!remote || remote->second != remotePort || remote->first != remoteAddr) continue;
    sockaddr_storage own{};
    size = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0) continue;
    auto local = address_of(own);
    if (!local || local->second != serverPort) continue;
    return ConnSocket{fd, local->first};
  }
  return std::nullopt;
}

bool shut_down_socket(int fd) { return fd >= 0 && shutdown(fd, SHUT_RDWR) == 0; }

}  // namespace web
