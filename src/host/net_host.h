// The network requests of the station: interface ioctls, the default-route
// ioctl and the network programs ("ip", "udhcpc", "route").
//
// The target build issues the real ioctls and runs the programs from an
// argument vector (never through a shell). The host build answers every
// request from the simulated network under the sandbox root (net_files.h):
// the ioctls read and change those files, and the programs are recorded by
// run_command and answered by stand-ins that change the files the way the
// real program would ("udhcpc" takes the simulator's lease, "quectel-CM"
// brings wwan0 up with the mobile network's lease). Nothing reaches the
// machine's own interfaces.
#pragma once

#include <netinet/in.h>

#include <string>

#include "host/command_runner.h"

namespace host {

// SIOCGIFFLAGS. 0 with the flags, or -1 with errno set (ENODEV for a
// missing interface).
int net_get_flags(const std::string& iface, unsigned& flags);

// SIOCGIFADDR and SIOCGIFNETMASK. 0, or -1 with errno set
// (EADDRNOTAVAIL when the interface has no address).
int net_get_address(const std::string& iface, in_addr& address);
int net_get_netmask(const std::string& iface, in_addr& netmask);

// SIOCSIFADDR and SIOCSIFNETMASK. 0, or -1 with errno set.
int net_set_address(const std::string& iface, in_addr address);
int net_set_netmask(const std::string& iface, in_addr netmask);

// SIOCADDRT: a default route through the gateway, flags up and gateway,
// no device (the kernel picks the interface whose subnet holds the
// gateway). `metric` is the ioctl's rt_metric, which the kernel stores
// less one. 0, or -1 with errno set.
int net_add_default_route(in_addr gateway, short metric);

// Runs a network program and waits for it. Its standard output is given
// back in *output when asked for; `quietErrors` sends its standard error
// to /dev/null (the "2>/dev/null" of a shell line). Returns the exit
// status, or -1 when it could not be run.
int net_run(const CommandArgs& argv, std::string* output = nullptr, bool quietErrors = false);

// Host build: registers the stand-ins of "ip", "udhcpc", "route" and
// "quectel-CM" that are missing (every request does; tests that replace a
// stand-in call it first). Nothing in the target build.
void net_install_stand_ins();

}  // namespace host
