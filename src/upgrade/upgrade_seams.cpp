/*
 * Keeps the upgrade seams in one process-wide slot named "upgrades", which wire_upgrades fills and
 * wired_upgrade_seams reads.
 */
#include "upgrade/upgrade_seams.h"

#include "core/seam_slot.h"

namespace {

SeamSlot<UpgradeSeams> g_seams("upgrades");

}  // namespace

void wire_upgrades(UpgradeSeams seams) { g_seams.wire(std::move(seams)); }

std::shared_ptr<const UpgradeSeams> wired_upgrade_seams() { return g_seams.get(); }
