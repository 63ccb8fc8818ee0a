// The SD-card slot's "mount" and "umount" in the host build.
//
// The card is a folder standing at the block device's path under the
// sandbox root (<root>/dev/mmcblk0p1; the simulator's `sd insert DIR`
// puts a copy of DIR there). "mount DEVICE DIR" links the mount point to
// that folder, keeping the bare mount-point folder aside as "<DIR>.bare"
// meanwhile (what is written to an unmounted mount point stays there, as
// on the board's flash), and adds the mount's line to <root>/proc/mounts;
// "umount DIR" undoes both. Nothing is ever mounted on the machine.
#pragma once

#include "host/command_runner.h"

namespace host {

// Host build: registers the stand-ins of "mount" and "umount" (once; the
// first use of the card does it). Nothing in the target build.
void sd_install_stand_ins();

// The stand-ins themselves (tests): mount's and umount's exit statuses,
// 32 for a failure as the real programs give it.
int sd_mount_stand_in(const CommandArgs& argv);
int sd_umount_stand_in(const CommandArgs& argv);

}  // namespace host
