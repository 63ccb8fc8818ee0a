// Whether the network mode's interface holds the station's best default
// route, read from the routing table "/proc/net/route".
#pragma once

// 1 when the interface of the mode (1 "eth2", 2 "wwan0") has an up default
// route whose metric is strictly below every other interface's; else 0
// (other modes, ties and an unreadable table included).
int is_default_route_interface(int mode);

// The interface of a network mode, or nullptr.
const char* route_interface_of(int mode);
