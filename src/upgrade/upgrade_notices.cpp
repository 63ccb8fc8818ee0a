/*
 * Shows upgrade notices through the wired seams, and creates the UPdate_log marker, reporting the
 * outcome as a notice.
 */
#include "upgrade/upgrade_notices.h"

#include "core/logger.h"
#include "storage/transfer_store.h"
#include "upgrade/upgrade_seams.h"

void show_display_notice(const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  // The log line takes at most 79 characters of the text.
  LOGI("Display notice: %.79s", text);
  wired_upgrade_seams()->show_notice(text);
}

bool create_rename_log_table() {
  const bool made = create_marker_table(TransferMarker::UpdateLog);
  show_display_notice(made ? upgrade_notice::kUpdateLogReady : upgrade_notice::kUpdateLogFailed);
  return made;
}
