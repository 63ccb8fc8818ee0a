/*
 * Decides from the kernel's routing table whether a network mode's interface wins the default
 * route, by comparing the lowest metric of its up default routes with every other interface's.
 */
#include "ocpp/default_route.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "host/sandbox.h"

const char* route_interface_of(int mode) {
  switch (mode) {
    case 1: return "eth2";
    case 2: return "wwan0";
    default: return nullptr;
  }
}

int is_default_route_interface(int mode) {
  const char* wanted = route_interface_of(mode);
  if (wanted == nullptr) return 0;
  std::ifstream in(host::platform_path("/proc/net/route"));
  if (!in) return 0;
  std::string line;
  std::getline(in, line);  // header
  long ownBest = LONG_MAX;
  long otherBest = LONG_MAX;
  while (std::getline(in, line)) {
    char iface[32] = {};
    unsigned long destination = 0, gateway = 0;
    unsigned flags = 0;
    int refcnt = 0, use = 0, metric = 0;
    if (std::sscanf(line.c_str(), "%31s %lx %lx %x %d %d %d", iface, &destination, &gateway, &flags,
                    &refcnt, &use, &metric) != 7) {
      continue;
    }
    // Destination 0 marks a default route and flag bit 0x1 an up route; every other line is
    // ignored.
    if (destination != 0 || (flags & 0x1) == 0) continue;
    long& best = std::strcmp(iface, wanted) == 0 ? ownBest : otherBest;
    if (metric < best) best = metric;
  }
  // A tie loses: eth2 and wwan0 both at metric 100 give 0.
  return ownBest != LONG_MAX && ownBest < otherBest ? 1 : 0;
}
