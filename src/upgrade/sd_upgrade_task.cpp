/*
 * Runs the upgrade task's loop. Each turn tells LogsTask when a card comes or goes, then advances
 * an upgrade uploaded through the web console or, when none is pending, looks for an upgrade on an
 * inserted SD card. The web side hands uploads over through g_handOver under g_handOverMutex and
 * wakes the loop through an eventfd; g_state belongs to the task thread. Both paths wait for idle
 * guns and UpgradeLock, and the card path also for the card lock. Between turns the loop polls the
 * eventfd and an inotify watch on the device's folder for a second, or without limit when nothing
 * can change.
 */
#include "upgrade/sd_upgrade_task.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "charging/gun_state.h"
#include "charging/load_balance.h"
#include "core/lasting_state.h"
#include "core/logger.h"
#include "core/task.h"
#include "core/unique_fd.h"
#include "host/sandbox.h"
#include "ocpp/enum_tables.h"
#include "storage/configuration.h"
#include "storage/event_log.h"
#include "upgrade/image_signature.h"
#include "upgrade/sd_card.h"
#include "upgrade/upgrade_files.h"
#include "upgrade/upgrade_install.h"
#include "upgrade/upgrade_lock.h"
#include "upgrade/upgrade_names.h"
#include "upgrade/upgrade_notices.h"

std::atomic<bool> sd_upgrade_requested{false};

namespace {

// Longest wait between two turns while the loop is not at rest.
constexpr auto kTurn = std::chrono::seconds(1);
// Pause, passed to vTaskDelay, between the card-ready notice and the start of the upgrade.
constexpr uint32_t kReadyPauseMs = 1000;

// The web console's hand-over (web worker and task).
struct HandOver {
  // Set only once a hand-over is complete; cleared when the task takes it.
  bool pending = false;
  std::string folder;   // platform path of this upgrade's own folder
  std::string display;  // platform paths below it; "" for none
  std::string board;
};
std::mutex g_handOverMutex;
HandOver g_handOver;
// Numbers each hand-over's folder under kUploadHandOverFolder (1, 2, 3, ...); reset by
// sd_upgrade_reset.
uint64_t g_generation = 0;

// Wakes the task at once: an upload handed over, a stop asked for.
UniqueFd g_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));

// Adds one to the eventfd counter, which makes the task's poll return; the write's result is
// ignored.
void wake_task() {
  const uint64_t one = 1;
  if (g_wakeFd.valid()) (void)!::write(g_wakeFd.get(), &one, sizeof one);
}

// One insertion of the card (task thread only).
struct Insertion {
  // Set by the first card step that holds the card lock; later steps only remount when another
  // user unmounted the card.
  bool mountTried = false;
  // Once set, this insertion makes no more mount attempts until the card is taken out.
  bool mountFailed = false;
  bool insertedShown = false;
  bool alreadyDoneShown = false;
  LastingState gunsBusy;  // the card waits for idle guns (logged when it begins)
  bool noFileShown = false;
  // Shows the failure notice once per pack; cleared when a pack is found or none is.
  std::string unpackFailedPack;  // the pack whose unpack failure was shown
  // A pack already carried out is not begun again while the card stays in.
  std::string lastPackage;       // the package carried out
  // The card's tree_fingerprint at the last search; while it is unchanged the card is not searched
  // again.
  std::optional<uint64_t> searched;  // the tree last searched
};

// SDUpgradeTask's only (tests: with the task stopped).
struct TaskState {
  Insertion card;
  // The card was seen on the last turn; its fall to false resets the insertion.
  bool present = false;
  // The card presence last reported to LogsTask.
  bool cardToldToLogs = false;
  // True once the success table was dropped after the card left; retried each turn until the drop
  // succeeds.
  bool markerDropped = false;
  LastingState uploadGunsBusy;  // an uploaded upgrade waits for idle guns (logged when it begins)
  UpgradeWait uploadWait{"An uploaded upgrade"};
  UpgradeWait cardWait{"The SD-card upgrade"};
};
TaskState g_state;

std::string host_path(const std::string& platformPath) { return host::platform_path(platformPath); }

// lstat, so a link never counts as a file, and only paths inside the sandbox count.
bool is_regular_file(const std::string& hostPath) {
  struct stat st {};
  return host::inside_sandbox(hostPath) && ::lstat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// When rename fails, as it does across file systems, the file is copied and the source removed;
// true only when both succeed.
bool move_file(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return !ec && std::filesystem::remove(from, ec);
}

// Moves an uploaded image and its signature into the upgrade's folder:
// its platform path there, or "" when it could not be moved.
std::string take_over(const std::string& hostPath, const std::string& folder, const char* target) {
  // The image goes to <folder>/<target>/<base name>, e.g. folder ".../3", target "board" and
  // "/up/b.bin" give ".../3/board/b.bin".
  const std::string platformFolder = folder + "/" + target;
  std::error_code ec;
  std::filesystem::create_directories(host_path(platformFolder), ec);
  const std::string moved = platformFolder + "/" + std::string(get_base_name(hostPath));
  if (!move_file(hostPath, host_path(moved))) {
    LOGE("The uploaded image %s could not be taken over", hostPath.c_str());
    return "";
  }
  const std::string signature = hostPath + kSignatureSuffix;
  // The signature is optional: its absence or a failed move does not fail the take-over.
  if (is_regular_file(signature)) move_file(signature, host_path(moved) + kSignatureSuffix);
  return moved;
}

std::string version_of(const std::string& path) {
  // "" when there is no file or its name holds no version.
  return path.empty() ? std::string() : extract_version_from_name(path).value_or("");
}

// Turn step 1; true while an uploaded upgrade holds the turn.
bool uploaded_upgrade_step(TaskState& state) {
  {
    // Only a peek: the hand-over is taken later, after the guns and lock checks, so a newer upload
    // can still replace it meanwhile.
    std::lock_guard lock(g_handOverMutex);
    if (!g_handOver.pending) return false;
  }
  // While an upload waits, returning true keeps card_step from running this turn.
  if (!all_guns_idle()) {
    if (state.uploadGunsBusy.begin()) LOGI("SDUpgradeTask2");
    return true;
  }
  // Held until this function returns, across the upgrade and the folder removal.
  std::optional<UpgradeLock> lock = UpgradeLock::try_take("an uploaded upgrade");
  if (!lock) {
    state.uploadWait.waiting();
    return true;
  }
  state.uploadWait.over();
  state.uploadGunsBusy.end();
  HandOver upload;
  {
    std::lock_guard handOverLock(g_handOverMutex);
    // Taking and clearing in one step under the mutex keeps a hand-over scheduled during the
    // upgrade for a later turn.
    upload = std::exchange(g_handOver, HandOver{});
  }
  LOGI("SDUpgradeTask3");
  show_display_notice(upgrade_notice::kUploadStarted);
  const UpgradeResult result = execute_upgrade_files(upload.display, upload.board, version_of(upload.display),
                                                     version_of(upload.board), ImageOrigin::SignatureBeside);
  LOGI("Uploaded upgrade carried out: result=%d", static_cast<int>(result));
  // The upload's folder is removed whatever the result.
  remove_path_recursive(host_path(upload.folder));
  return true;
}

void forget_insertion(TaskState& state) {
  // A new insertion starts with every notice, mount and search flag cleared.
  state.card = Insertion{};
  state.cardWait.over();
}

// Turn step 4: the card mounted for this insertion; false when it is not.
bool card_mounted(Insertion& card) {
  // First call for this insertion: a mount by someone else is dropped so the card is mounted
  // afresh.
  if (!card.mountTried) {
    card.mountTried = true;
    if (sd_is_mounted()) sd_umount();
    if (!sd_mount()) {
      LOGE("SDUpgradeTask mount failed");
      show_display_notice(upgrade_notice::kCardMountFailed);
      card.mountFailed = true;
      return false;
    }
    LOGI("SDUpgradeTask mouted");
    return true;
  }
  if (card.mountFailed) return false;
  if (sd_is_mounted()) return true;
  // Another user of the card unmounted it since.
  if (sd_mount()) return true;
  LOGE("SDUpgradeTask mount failed");
  show_display_notice(upgrade_notice::kCardMountFailed);
  card.mountFailed = true;
  return false;
}

void search_card(TaskState& state, uint64_t tree) {
  Insertion& card = state.card;
  card.searched = tree;
  UpgradeFileSet set;
  const ResolveResult result = resolve_upgrade_files(set);
  switch (result) {
    case ResolveResult::Found:
      card.noFileShown = false;
      card.unpackFailedPack.clear();
      // The pack already carried out: no notice and no new upgrade, but the unpack folder below is
      // still emptied.
      if (set.pack == card.lastPackage) break;
      LOGI("SD upgrade package detected: %s", set.pack.c_str());
      show_display_notice(upgrade_notice::kCardReady);
      vTaskDelay(kReadyPauseMs);
      if (xTaskStopRequested()) break;  // the station stops: nothing is begun now
      // Recorded before the upgrade runs, so whatever its result the pack is not begun again on
      // this insertion.
      card.lastPackage = set.pack;
      // A pack equal to the mount point means images lying on the card with signatures beside
      // them; other packs pass ImageOrigin::Checked.
      execute_upgrade_files(set.display, set.board, set.display_version, set.board_version,
                            set.pack == kSdMountPoint ? ImageOrigin::SignatureBeside : ImageOrigin::Checked);
      break;
    case ResolveResult::UnpackFailed:
    case ResolveResult::Refused:
      // Each failing pack is announced once; a different failing pack shows its own notice.
      if (card.unpackFailedPack != set.pack) {
        show_display_notice(result == ResolveResult::Refused ? upgrade_notice::kSignatureRefused
                                                             : upgrade_notice::kCardUnpackFailed);
        card.unpackFailedPack = set.pack;
        card.noFileShown = false;
      }
      LOGI("resolve_result=%d", static_cast<int>(result));
      break;
    case ResolveResult::NoFile:
      if (!card.noFileShown) show_display_notice(upgrade_notice::kCardNoFile);
      card.noFileShown = true;
      card.unpackFailedPack.clear();
      LOGI("resolve_result!=0");
      break;
  }
  // The unpack folder is emptied after every search except when the images were read straight from
  // the mount point.
  if (set.pack != kSdMountPoint) clear_unpack_folder();
}

void card_step(TaskState& state) {
  Insertion& card = state.card;
  // Card gone: the insertion is forgotten and the success table is dropped, retried each turn
  // until it succeeds.
  if (!sd_card_present()) {
    if (state.present) forget_insertion(state);
    state.present = false;
    if (!state.markerDropped) state.markerDropped = drop_board_upgrade_success_table();
    return;
  }
  state.present = true;
  state.markerDropped = false;
  // While the success table exists the card is neither mounted nor searched; the table goes only
  // once the card is taken out.
  if (board_upgrade_success_table_exists()) {
    if (!card.alreadyDoneShown) show_display_notice(upgrade_notice::kCardAlreadyDone);
    card.alreadyDoneShown = true;
    return;
  }
  // Try only: while an export holds the card this turn is skipped instead of blocking the loop.
  std::unique_lock cardLock = sd_card_try_lock();
  if (!cardLock.owns_lock() || !card_mounted(card)) return;
  if (!card.insertedShown) {
    LOGI("SDUpgradeTask inserted");
    show_display_notice(upgrade_notice::kCardInserted);
    card.insertedShown = true;
  }
  if (!all_guns_idle()) {
    if (card.gunsBusy.begin()) LOGI("SDUpgradeTask idle not");
    return;
  }
  card.gunsBusy.end();
  const uint64_t tree = tree_fingerprint(kSdMountPoint);
  // Same content as at the last search: nothing new to do.
  if (card.searched == tree) return;
  std::optional<UpgradeLock> lock = UpgradeLock::try_take("the SD-card upgrade");
  if (!lock) {
    state.cardWait.waiting();
    return;
  }
  state.cardWait.over();
  search_card(state, tree);
}

std::atomic<bool> g_atRest{false};

// After a turn (task thread): nothing can change until a card appears or
// an upload is handed over.
bool nothing_to_watch() {
  std::lock_guard lock(g_handOverMutex);
  // markerDropped must hold too, so a pending table drop keeps the loop polling every second.
  return !g_handOver.pending && !g_state.present && g_state.markerDropped;
}

}  // namespace

// Called from the web side. Paths are checked before the mutex; under it, a pending hand-over is
// dropped with its folder and the images move into a new numbered folder. If either move fails,
// the folder is removed, no hand-over stays pending, and -1 is returned.
int schedule_uploaded_upgrade(const char* displayPath, const char* boardPath) {
  const std::string display = displayPath != nullptr ? displayPath : "";
  const std::string board = boardPath != nullptr ? boardPath : "";
  if (display.empty() && board.empty()) {
    LOGE("uploaded upgrade not scheduled: no file given");
    return -1;
  }
  for (const std::string& path : {display, board}) {
    if (!path.empty() && !is_regular_file(path)) {
      LOGE("uploaded upgrade not scheduled: %s is no regular file", path.c_str());
      return -1;
    }
  }
  std::lock_guard lock(g_handOverMutex);
  if (g_handOver.pending) {
    LOGI("An uploaded upgrade not yet carried out is replaced");
    remove_path_recursive(host_path(g_handOver.folder));
  }
  HandOver next;
  next.folder = std::string(kUploadHandOverFolder) + "/" + std::to_string(++g_generation);
  if (!display.empty()) next.display = take_over(display, next.folder, "display");
  if (!board.empty()) next.board = take_over(board, next.folder, "board");
  if ((!display.empty() && next.display.empty()) || (!board.empty() && next.board.empty())) {
    remove_path_recursive(host_path(next.folder));
    g_handOver = HandOver{};
    return -1;
  }
  next.pending = true;
  LOGI("Uploaded upgrade scheduled: display=%s board=%s", next.display.empty() ? "(none)" : next.display.c_str(),
       next.board.empty() ? "(none)" : next.board.c_str());
  g_handOver = std::move(next);
  wake_task();
  return 0;
}

int request_sd_upgrade() {
  sd_upgrade_requested.store(true);
  return 0;
}

bool all_guns_idle() {
  const uint32_t configured = ocpp_client_snapshot().DEFAULT_CONFIG.NumberOfConnectors;
  // A connector count of 0 or above 2 is taken as 2; gun numbers start at 1.
  const int guns = configured == 0 || configured > 2 ? 2 : static_cast<int>(configured);
  for (int gun = 1; gun <= guns; ++gun) {
    if (isActiveChargingStatus(static_cast<ChargePointStatus>(gun_state_snapshot(gun).status))) return false;
  }
  return true;
}

void sd_upgrade_turn() {
  // LogsTask exports to each card inserted and sleeps meanwhile: it learns
  // of a card come or gone from here.
  if (sd_card_present() != g_state.cardToldToLogs) {
    // Flips only on a change of presence, so LogsTask is notified once per arrival and once per
    // removal.
    g_state.cardToldToLogs = !g_state.cardToldToLogs;
    LogsTaskWakeup().notify();
  }
  if (uploaded_upgrade_step(g_state)) return;
  card_step(g_state);
}

void sd_upgrade_reset() {
  std::lock_guard lock(g_handOverMutex);
  g_handOver = HandOver{};
  g_generation = 0;
  // Also clears the insertion and the wait states, so the next turn starts as after a start-up.
  g_state = TaskState{};
  remove_path_recursive(host_path(kUploadHandOverFolder));
}

bool sd_upgrade_at_rest() { return g_atRest.load(); }

void SDUpgradeTask(void*) {
  {
    // What waited for the task before a restart went with its hand-over.
    std::lock_guard lock(g_handOverMutex);
    if (!g_handOver.pending) remove_path_recursive(host_path(kUploadHandOverFolder));
  }
  // The card's device appearing in its folder ends a rest.
  const std::string slot = host_path(std::filesystem::path(kSdDevicePath).parent_path().string());
  UniqueFd slotWatch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!slotWatch.valid() || ::inotify_add_watch(slotWatch.get(), slot.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    LOGW("The SD slot %s cannot be watched: the card is looked for every second", slot.c_str());
    // Without a watch the loop never rests and polls the eventfd alone every second.
    slotWatch.reset();
  }
  // A stop request writes to the eventfd, which ends even a poll without a time limit.
  std::stop_callback wakeOnStop(xTaskStopToken(), wake_task);
  std::vector<char> events(4096);
  while (!xTaskStopRequested()) {
    sd_upgrade_turn();
    const bool rest = slotWatch.valid() && nothing_to_watch();
    g_atRest.store(rest);
    pollfd fds[] = {{g_wakeFd.get(), POLLIN, 0}, {slotWatch.get(), POLLIN, 0}};
    // -1 waits without limit; otherwise 1000 ms.
    const int timeoutMs = rest ? -1 : static_cast<int>(std::chrono::milliseconds(kTurn).count());
    const int ready = ::poll(fds, slotWatch.valid() ? 2 : 1, timeoutMs);
    g_atRest.store(false);
    if (ready > 0) {
      uint64_t count = 0;
      (void)!::read(g_wakeFd.get(), &count, sizeof count);
      while (slotWatch.valid() && ::read(slotWatch.get(), events.data(), events.size()) > 0) {
      }
    }
  }
}
