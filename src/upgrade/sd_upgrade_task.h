// SDUpgradeTask: the upgrades an operator hands to the station himself,
// an upload from the web console and an SD card.
//
// Once a second (and at once when an upload is handed over) a turn; while
// no card is in the slot and nothing waits, no turn at all until a card
// appears (sd_upgrade_at_rest):
// 1. An uploaded upgrade waits while a gun charges (Charging,
//    SuspendedEVSE, SuspendedEV), then is carried out once and its files
//    removed whatever the outcome; the card is not looked at meanwhile.
// 2. No card: the insertion is forgotten and the Board_Upgrade_Success
//    marker dropped (once).
// 3. A card while the marker exists (a board image was staged since the
//    card was inserted, or by another upgrade): the card stands still
//    ("MAJ carte par SD deja faite", shown once per insertion).
// 4. The card is mounted once per insertion (again when another user of
//    the card unmounted it; never searched unmounted), then "Carte SD
//    inseree" once.
// 5. While a gun charges nothing more. Otherwise, when the card's tree
//    changed since it was last searched, it is searched (upgrade_files.h)
//    and a package not yet carried out in this insertion (its PACK
//    archive, or "/mnt/sdCard" for loose files) is carried out once.
// Each notice is shown once per situation, each waiting line logged once
// per wait. The card is used under its lock (sd_card.h) and the staging
// files under the upgrade lock (upgrade_lock.h); a turn that cannot have
// them tries again on the next.
//
// The images on a card or uploaded must carry their signature beside them
// ("<image>.sig", or "<pack>.sig" for a PACK archive) once trusted keys are
// configured (image_signature.h).
#pragma once

#include <atomic>
#include <string>

// Where uploaded images wait for the task, one folder per target; the
// task owns what lies there.
inline constexpr const char* kUploadHandOverFolder = "/tmp/web_upgrade";

// Hands uploaded images (host paths of the web console's upload folders;
// nullptr or "" for none) to the task: each is moved, with its signature
// when one lies beside it, into the task's hand-over folder, replacing an
// upgrade handed over before and not yet carried out. 0, or -1 (nothing
// recorded) when no path is given or a given one is no regular file.
int schedule_uploaded_upgrade(const char* displayPath, const char* boardPath);

// Records that the web console asked for an SD-card upgrade (the card is
// handled whenever one is inserted, asked for or not); 0.
int request_sd_upgrade();
extern std::atomic<bool> sd_upgrade_requested;

// True when no gun is Charging, SuspendedEVSE or SuspendedEV
// (NumberOfConnectors guns; 2 when it is 0 or above 2).
bool all_guns_idle();

// The task body (its argument is not used); runs until asked to stop.
void SDUpgradeTask(void* argument);

// One turn (tests drive it directly).
void sd_upgrade_turn();
// True while the task rests without turns because nothing can change until
// a card appears or an upload is handed over: the card's device appearing
// (an inotify watch on its folder) or the hand-over wakes it. Any thread.
bool sd_upgrade_at_rest();
// Tests: the insertion and the hand-overs (and their count) forgotten.
void sd_upgrade_reset();
