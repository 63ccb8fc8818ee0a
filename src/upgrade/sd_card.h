// The SD-card slot: is a card there, is it mounted, mount and unmount,
// and the card's lock.
//
// The card is the block device kSdDevicePath, mounted on kSdMountPoint with
// the platform's "mount" and "umount" (argument vectors, no shell; the host
// build plays them on a folder of the sandbox, host/sd_slot.h). The mount
// state is read from "/proc/mounts".
//
// One user works on the card at a time: whoever mounts, reads, writes or
// unmounts it (the upgrade task's turn, a record export) holds the card's
// lock meanwhile, and checks sd_is_mounted under it before it trusts what
// the mount point holds (another user may have unmounted it since).
#pragma once

#include <mutex>

inline constexpr const char* kSdDevicePath = "/dev/mmcblk0p1";
inline constexpr const char* kSdMountPoint = "/mnt/sdCard";

// True when the card's block device exists.
bool sd_card_present();
// True when "/proc/mounts" lists a mount on kSdMountPoint.
bool sd_is_mounted();
// Creates the mount point (0777) when missing and mounts the card on it;
// true when "mount" succeeded.
bool sd_mount();
// Unmounts the card ("umount"); a card not mounted is no failure.
void sd_umount();

// The card's lock: waits for it, or takes it only when free (owns_lock()
// false when another user holds the card).
std::unique_lock<std::mutex> sd_card_lock();
std::unique_lock<std::mutex> sd_card_try_lock();
