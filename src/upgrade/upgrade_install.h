// Carrying an upgrade out: the display image goes to the display over its
// update link and its version is saved; the board image is checked,
// copied with its checksum compared and staged as "/var/Download/app",
// which an installer outside the program takes up at the next start
// (nothing here restarts the station). The same execution serves the SD
// card and the web upload (sd_upgrade_task.h) and, through the pack
// installer sd_upgrade_execute_pack_file, the packs that OCPP downloads.
//
// Each step is shown on the display's notice page (upgrade_notices.h) and
// to its update pages through gun 0's event bits (BOARD_FW_START/OK/FAIL,
// DISPLAY_FW_START/OK/FAIL). A failure leaves the running image, a staged
// one and their versions as they were, and removes the temporary copies.
//
// Origin: an image from the card or a web upload must come with its
// detached signature beside it ("<image>.sig"), checked on the copy that
// is staged or sent (image_signature.h: unchecked, with a WARN line, while
// no key is configured). An image unpacked from a pack whose origin was
// checked is not checked again.
//
// Callers hold the upgrade lock (upgrade_lock.h). Any one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "upgrade/upgrade_seams.h"

// The board image rule: a regular file of these sizes (both included)
// starting with 7F 'E' 'L' 'F'.
inline constexpr int64_t kBoardImageMinBytes = 131072;
inline constexpr int64_t kBoardImageMaxBytes = 67108864;
inline constexpr const char* kStagingCopyPath = "/var/Download/app.tmp";

enum class ImageOrigin {
  Checked,          // from a pack whose origin was checked
  SignatureBeside,  // its signature "<image>.sig" lies beside it
};

// What execute_upgrade_files did.
enum class UpgradeResult : int {
  Done = 0,            // at least one image sent or staged
  Unchanged = 1,       // every given image carries the running version
  NoPath = -1,         // no image given
  DisplayFailed = -5,  // the display update failed; the board image was not tried
  BoardFailed = -6,    // the board image could not be staged
};

// Display first, then board; an empty version never equals the running one,
// so an image without a version is always carried out. Creates the
// Board_Upgrade_Success marker and takes the board image's version into
// BoardVersionText once it is staged.
UpgradeResult execute_upgrade_files(const std::string& display, const std::string& board,
                                    const std::string& displayVersion, const std::string& boardVersion,
                                    ImageOrigin origin);

// Installs a downloaded pack (a platform path; its origin checked by the
// download): 1 nothing to change, 0 installed, -1 not unpacked, -2 no
// image in it, -3 a board image without a version, -4 a display image
// without one, -5 the display update failed, -6 the board image not staged
// or the factory settings not restored. `boardStaged` is set when a board
// image with a new version was staged. The unpack folder is removed after.
int sd_upgrade_execute_pack_file(const std::string& pack, bool& boardStaged);


// BoardVersionText = "v<BoardNumber>.<version>" (at most 29 characters),
// which the next BootNotification reports; nothing for an empty version.
void update_board_version(const std::string& version);

// The board image rule on a file (a platform path), logged with the label
// ("source", "copied"): true when it holds.
bool validate_board_upgrade_file(const std::string& path, const char* label);
// Copies a regular file (platform paths) in 4096-byte blocks and forces the
// copy to storage. False on any failure (a partial copy stays).
bool copy_file_synced(const std::string& from, const std::string& to);
// The size of a regular file (a platform path); none for anything else.
std::optional<int64_t> get_regular_file_size(const std::string& path);
// FNV-1a 32-bit over the whole file (a platform path); none when unreadable.
std::optional<uint32_t> file_fnv1a32(const std::string& path);

// The Board_Upgrade_Success marker in Update_Firmware.db: a board image was
// staged (the SD card stands still while it exists).
bool board_upgrade_success_table_exists();
void create_board_upgrade_success_table();
// True when the marker is gone (dropped now, or there was none).
bool drop_board_upgrade_success_table();
