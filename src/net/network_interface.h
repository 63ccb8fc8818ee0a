// Interface state, addresses, routes and the network programs, as the
// network manager uses them. Every request goes through the host layer
// (host/net_host.h); platform files ("/sys/class/net", "/proc/net/route",
// "/etc/resolv.conf") go through the platform path mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/command_runner.h"

// "/sys/class/net/<name>" exists: 1 or 0.
int interface_exists(const char* name);
// IFF_UP of the interface flags: 1 up, 0 down, -1 when they cannot be read
// (a missing interface among them).
int interface_is_up(const char* name);
// Runs "ip link set <name> up": 0 on success, 1 otherwise.
int interface_set_up(const char* name);
// "/sys/class/net/<name>/carrier" reads 1: 1 or 0.
int interface_has_carrier(const char* name);
// The interface has a non-zero IPv4 address: 1 or 0.
int interface_has_ipv4(const char* name);

// Runs "ip addr show <name>" and copies the address of the first "inet "
// line into NetIpText: 1 found, 0 not. `quiet` logs neither the command's
// output nor the address (a pass that finds what the last one reported).
int check_interface_ip(const char* name, bool quiet = false);
// Checks for the interface up to `tries` times, `stepMs` apart; the last check.
int wait_for_interface(const char* name, int tries, uint32_t stepMs);
// Checks for an address up to `tries` times, `stepMs` apart: 1 or 0.
int wait_for_ip(const char* name, int tries, uint32_t stepMs);
int wait_for_wwan0_ip(int tries, uint32_t stepMs);
// The interface's address and netmask into NetIpText and NetMaskText;
// `quiet` as above.
void read_interface_address(const char* name, bool quiet = false);
// The interface's default gateway into NetGatewayText; `quiet` as above.
void read_default_gateway(const char* name, bool quiet = false);
// The first "/proc/net/route" line of the interface with destination 0:
// 1 with the gateway's dotted text and the metric, else 0.
int get_default_route(const char* name, char* gateway, size_t size, int* metric);

// Runs a network program from its argument vector and echoes each output
// line as "dislayData = <line>" (not with quietOutput); the output is also
// given back when asked for. 0 when it exited with status 0, else 1.
int run_command(const host::CommandArgs& argv, std::string* output = nullptr,
                bool quietErrors = false, bool quietOutput = false);
// Runs a program and reports a failure: 0, or -1.
int run_program(const host::CommandArgs& argv);

// Settings checks before a value is used.
bool net_valid_ipv4(const std::string& text);     // dotted IPv4
bool net_valid_netmask(const std::string& text);  // dotted and contiguous, not 0.0.0.0
// An argument for the connection manager: no leading "-" and no control
// characters (an empty text is valid and means "not given").
bool net_valid_modem_argument(const std::string& text);

// Replaces "/etc/resolv.conf" whole (written beside it, then renamed, so a
// reader never sees half a file). 0, or -1.
int write_resolv_conf(const std::string& content);
// The file's content ("" when it cannot be read), at most maxBytes.
std::string read_resolv_conf(size_t maxBytes = 4096);
