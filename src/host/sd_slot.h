// The SD-card slot's "mount" and "umount" in the host build.
//
// The card is a folder standing at the block device's path under the
// sandbox root (<root>/dev/mmcblk0p1; the simulator's `sd insert DIR`
// puts a copy of DIR there). "mount DEVICE DIR" links the mount point to
// that folder, keeping the bare mount-point folder aside as "<DIR>.bare"
// meanwhile (what is written to an unmounted mount point stays there, as
// on the board's flash), and adds the mount's line to <root>/proc/mounts;
// "umount DIR" undoes both. Nothing is ever mounted on the machine.
//
// The simulator also gives the card's free space and a fault of its next
// write, in files beside the card's folder: <device>.free_kb holds the
// free KB the card reports (instead of the machine's own), and
// <device>.write_fault "full" (the write finds the card full) or "pull"
// (the card is taken out during the write, and kept as <device>.pulled),
// used up by that write.
#pragma once

#include <cstdint>
#include <optional>

#include "host/command_runner.h"

namespace host {

// Beside the card's folder: its free KB, its next copy's fault.
inline constexpr const char* kSdFreeKbSuffix = ".free_kb";
inline constexpr const char* kSdWriteFaultSuffix = ".write_fault";
// Where a card taken out by a "pull" fault is kept, beside the slot.
inline constexpr const char* kSdPulledSuffix = ".pulled";

// Host build: registers the stand-ins of "mount" and "umount" when they
// are missing (every use of the card does). Nothing in the target build.
void sd_install_stand_ins();

// The stand-ins themselves (tests): mount's and umount's exit statuses,
// 32 for a failure as the real programs give it.
int sd_mount_stand_in(const CommandArgs& argv);
int sd_umount_stand_in(const CommandArgs& argv);

// Host build: the card's free KB as the simulator gives it; none when it
// gives none (the mount point's file system tells). Target build: none.
std::optional<int64_t> sd_free_kb_stand_in();

// Host build: true when a write to the card fails now, as the simulator
// asked for once (a card taken out is gone from the slot afterwards).
// Target build: false.
bool sd_write_fails();

}  // namespace host
