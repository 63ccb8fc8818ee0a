/*
 * Keeps one control block per gun (gun 1 at index 0, gun 2 at index 1) and runs the control steps
 * of the gun cycle on it. Each step looks up the block and the gun's connector record, then builds
 * a GunContext from them, the wired seams and the station time. It hands that context to the
 * status, current or meter module. Settings are copied from the configuration snapshot only in
 * updateSampledValueByConnector, once every ten calls, and the later steps use the copy the block
 * holds. Tests can swap a gun's board and reset the blocks, and a swapped board survives the
 * reset.
 */
#include "charging/gun_control.h"

#include <array>
#include <chrono>
#include <cstring>
#include <memory>

#include "board/meter.h"
#include "charging/charge_point.h"
#include "charging/connector_status.h"
#include "charging/current_control.h"
#include "charging/gun_context.h"
#include "charging/gun_state.h"
#include "charging/meter_values.h"
#include "charging/status_actions.h"
#include "charging/transactions.h"
#include "core/logger.h"
#include "core/seam_slot.h"
#include "host/wall_clock.h"
#include "ocpp/gun_channel.h"
#include "storage/configuration.h"

namespace {

// The settings are copied again every second: a change takes effect within
// a second, and an idle cycle copies no configuration.
constexpr uint32_t kSettingsRefreshCycles = 10;

struct GunControl {
  // board points at the block's own StationGunBoard until set_gun_board replaces it; station is
  // declared before board, so it is built before its address is taken.
  explicit GunControl(uint8_t index) : station(index), board(&station) {}

  GunProcess gp;
  StationGunBoard station;
  GunBoard* board;
  GunSettings settings;
  CurrentSettings current;
  bool chargerOperative = true;
  CurrentControlState currentState;
  uint32_t cyclesSinceSettings = kSettingsRefreshCycles;  // the first cycle takes them
};

// The blocks sit behind pointers so reset_gun_control can replace each one whole.
std::array<std::unique_ptr<GunControl>, 2> g_controls = {std::make_unique<GunControl>(0),
                                                         std::make_unique<GunControl>(1)};
SeamSlot<ChargingSeams> g_seams("charging");

GunControl* control_of(int gun) {
  // Only 1 and 2 map to a block (1 to index 0); 0, 3 or a negative gun give nullptr.
  return gun >= 1 && gun <= 2 ? g_controls[static_cast<size_t>(gun - 1)].get() : nullptr;
}

// strnlen stops at size, so a field that fills its array without a terminator still gives at most
// size characters.
std::string text_of(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// The settings the control reads, copied once a second (in the cycle's
// first control step).
void refresh_settings(GunControl& c) {
  // The counter starts at 10, so the first call makes it 11 and copies. The next nine calls reach
  // 1 to 9 and return. The call after those reaches 10 and copies again.
  if (++c.cyclesSinceSettings < kSettingsRefreshCycles) return;
  c.cyclesSinceSettings = 0;
  const ConfigRecords records = configuration_snapshot();
  const OCPP_CONFIG_STRUCT& k = records.Ocpp_Client.DEFAULT_CONFIG;
  GunSettings& s = c.settings;
  s.AuthenticationType = records.ParameterConf.AuthenticationType;
  s.OcppFreeModeEnabled = k.OcppFreeModeEnabled != 0;
  s.AuthenticationFirst = k.AuthenticationFirst != 0;
  s.ConnectionTimeOut = k.ConnectionTimeOut;
  s.UnlockConnectorOnEVSideDisconnect = k.UnlockConnectorOnEVSideDisconnect != 0;
  s.DelayedRemoteStopTransaction = k.DelayedRemoteStopTransaction != 0;
  s.PredefinedCardID = text_of(k.PredefinedCardID, sizeof k.PredefinedCardID);
  s.MaxCurrent = records.ParameterConf.MaxCurrent;
  CurrentSettings& cur = c.current;
  cur.NumberOfConnectors = k.NumberOfConnectors;
  cur.LimitCurrentForCharger = k.LimitCurrentForCharger;
  cur.LimitCurrentForConnectorA = k.LimitCurrentForConnectorA;
  cur.LimitCurrentForConnectorB = k.LimitCurrentForConnectorB;
  cur.MaxCurrent = records.ParameterConf.MaxCurrent;
  // The charger counts as operative only when the stored usability status is exactly 1.
  c.chargerOperative = records.Ocpp_Client.OCPP_Usability_status == 1;
}

// Seconds of the gun's cycle clock, the time base handed to current control.
int64_t cycle_seconds(int gun) {
  return std::chrono::duration_cast<std::chrono::seconds>(gun_cycle_now(gun).time_since_epoch()).count();
}

// Runs `step` with the gun's context; a gun out of range is logged.
template <class Step>
void with_context(int gun, const char* what, Step&& step) {
  GunControl* c = control_of(gun);
  OCPP_CONNECTOR_STATE* cs = gun_state(gun);
  if (c == nullptr || cs == nullptr) {
    LOGE("%s: invalid gun id: %d", what, gun);
    return;
  }
  // The shared_ptr copy keeps these seams alive for the whole step, even if wire_charging replaces
  // the slot's seams meanwhile.
  const std::shared_ptr<const ChargingSeams> seams = g_seams.get();
  // The context takes a copy of the block's settings and references to the record, control block
  // and board, so what a step writes to them stays.
  GunContext context{gun, *cs, c->gp, *c->board, c->settings, *seams, host::station_time()};
  step(*c, context);
}

}  // namespace

void wire_charging(ChargingSeams seams) { g_seams.wire(std::move(seams)); }

bool with_gun_context(int gun, const char* what,
                      const std::function<void(GunContext& c, bool chargerOperative)>& step) {
  // Stays false when with_context refused the gun.
  bool ran = false;
  with_context(gun, what, [&](GunControl& c, GunContext& context) {
    step(context, c.chargerOperative);
    ran = true;
  });
  return ran;
}

GunProcess* gun_process(int gun) {
  GunControl* c = control_of(gun);
  return c ? &c->gp : nullptr;
}

GunBoard* gun_board(int gun) {
  GunControl* c = control_of(gun);
  return c ? c->board : nullptr;
}

void set_gun_board(int gun, GunBoard* board) {
  // A null board sends the gun back to the block's own station lines.
  if (GunControl* c = control_of(gun)) c->board = board ? board : &c->station;
}

void reset_gun_control() {
  for (uint8_t i = 0; i < g_controls.size(); ++i) {
    // A board installed by a test is kept across the reset. The block's own station board is not
    // kept, because it dies with the old block, so the new block points at its new station.
    GunBoard* board = g_controls[i]->board == &g_controls[i]->station ? nullptr : g_controls[i]->board;
    g_controls[i] = std::make_unique<GunControl>(i);
    if (board) g_controls[i]->board = board;
  }
  reset_shared_current_control();
}

void updateSampledValueByConnector(int gun) {
  with_context(gun, "updateSampledValueByConnector", [gun](GunControl& c, GunContext& context) {
    refresh_settings(c);
    // The context was built with the settings before this refresh, so the fresh copy is put into
    // it.
    context.settings = c.settings;
    update_meter_sample(gun);
    const int peerGun = gun == 1 ? 2 : 1;
    // The peer's block is never null here, since with_context has already accepted gun as 1 or 2.
    GunControl& peer = *control_of(peerGun);
    // The peer's status comes from its published snapshot, because its connector record belongs to
    // the peer's thread.
    const auto peerStatus = static_cast<ChargePointStatus>(gun_state_snapshot(peerGun).status);
    update_current_control(
        CurrentGun{gun, static_cast<ChargePointStatus>(context.cs.status), c.gp, *c.board},
        CurrentGun{peerGun, peerStatus, peer.gp, *peer.board}, c.current, c.currentState, cycle_seconds(gun));
    const uint32_t energy = MeterRecord[context.index()].energyActiveImport();
    // meterStop follows the meter only while the reading is not below meterStart. For example,
    // with meterStart 1200 a reading of 1150 leaves meterStop as it was.
    if (energy >= context.cs.meterStart) context.cs.meterStop = energy;
    store_order_progress_snapshot(gun);
  });
}

void UpdateConnectorAvailabilityStatus(int gun) {
  with_context(gun, "UpdateConnectorAvailabilityStatus",
               [](GunControl& c, GunContext& context) { apply_status_decision(context, c.chargerOperative); });
}

void handle_connector_status(int gun) {
  with_context(gun, "handle_connector_status",
               [](GunControl& c, GunContext& context) { run_status_actions(context, c.chargerOperative); });
}

void update_status_and_notify_if_changed(int gun) {
  OCPP_CONNECTOR_STATE* cs = gun_state(gun);
  ocpp_gun_channel* channel = gun_channel(gun);
  if (cs == nullptr || channel == nullptr) {
    LOGE("update_status_and_notify_if_changed: invalid gun id: %d", gun);
    return;
  }
  // The notification uses the channel's connectorId, not the gun number.
  report_status_if_changed(gun, *cs, static_cast<int32_t>(channel->connectorId));
}
