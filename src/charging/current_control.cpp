#include "charging/current_control.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

#include "charging/load_balance.h"
#include "charging/station_profile_limit.h"
#include "core/logger.h"

namespace {

constexpr uint32_t kNoCable = 10;  // cable coding: none, or no valid coding below it
constexpr int kLoadLimitFloor = 5;      // A: a load limit this low offers nothing
constexpr int kProfileMinimum10 = static_cast<int>(kProfileMinimumAmps * 10);  // 0.1 A

uint32_t connector_limit(const CurrentSettings& s, int gun) {
  return gun == 1 ? s.LimitCurrentForConnectorA : s.LimitCurrentForConnectorB;
}

bool awaits_offer(const CurrentGun& g) { return ::awaits_offer(g.status, g.gp); }
bool may_offer(const CurrentGun& g) { return ::may_offer(g.status, g.gp); }

// What each gun may put on its pilot, 0.1 A: a gun reserves its offer here
// (under the mutex, against what the other holds) before its pilot
// carries it, and holds it until its pilot no longer does, so the two
// pilots never offer more than the station limit together, not even while
// one gun lowers its offer and the other raises.
struct OfferLedger {
  std::mutex mutex;
  std::atomic<uint32_t> reserved[2] = {0, 0};
};
OfferLedger g_ledger;

uint32_t held_by(const CurrentGun& g) {
  return std::max(g_ledger.reserved[g.gun == 1 ? 0 : 1].load(), g.board.pilot_offer());
}

// The own offer cut to what the station limit leaves beside the peer's
// (on a one-gun station: the station limit), and reserved; a gun whose
// pilot offers nothing now reserves nothing.
int reserve_offer(const CurrentGun& own, const CurrentGun& peer, const CurrentSettings& s, int work) {
  std::lock_guard lock(g_ledger.mutex);
  if (!may_offer(own)) {
    g_ledger.reserved[own.gun == 1 ? 0 : 1] = 0;
    return work;
  }
  int64_t left = int64_t{s.LimitCurrentForCharger} * 10;
  if (s.NumberOfConnectors >= 2) left -= held_by(peer);
  if (work > left) work = left <= int64_t{kNoOfferCurrent} ? 0 : static_cast<int>(left);
  g_ledger.reserved[own.gun == 1 ? 0 : 1] = static_cast<uint32_t>(std::max(work, 0));
  return work;
}

BalanceGun balance_view(CurrentGun g, const CurrentSettings& s, const PhaseRotationTable& rotation) {
  BalanceGun view;
  view.gun = g.gun;
  view.connectorLimit = connector_limit(s, g.gun);
  view.status = g.status;
  uint32_t currents[3] = {0, 0, 0};
  g.board.phase_currents(currents);
  view.phaseCount = getActivePhaseCount(currents);
  view.firstPhase = first_grid_phase(rotation[static_cast<size_t>(g.gun)].code);
  view.chargeStartTime = g.gp.chargeStartTime.load();
  view.workMaxCurrent = g.gp.WorkMaxCurent.load();
  view.smartLimit = g.gp.smart_limit.load();
  view.awaitsOffer = g.gp.awaitingOffer.load();
  return view;
}

// The balance of `own`, written into both guns' load limits as it says.
// A split is logged when it changes.
int balance(CurrentGun own, CurrentGun peer, const CurrentSettings& s, CurrentControlState& state) {
  const BalanceResult r = DynamicLoadBalance(s.LimitCurrentForCharger, balance_view(own, s, state.rotation),
                                             balance_view(peer, s, state.rotation));
  if (r.peerLimit) peer.gp.local_current_limit = static_cast<double>(*r.peerLimit);
  own.gp.local_current_limit = static_cast<double>(r.result);
  const std::array<int, 3> split = {r.ownTarget, r.peerTarget, r.result};
  std::array<int, 3>& last = state.lastSplit[own.gun == 1 ? 0 : 1];
  if (r.split && split != last) {
    LOGI("dual-gun allocation: gun %d target=%uA, gun %d target=%uA, applied=%dA", own.gun,
         static_cast<unsigned>(r.ownTarget), peer.gun, static_cast<unsigned>(r.peerTarget), r.result);
  }
  last = r.split ? split : std::array<int, 3>{};
  return r.result;
}

int32_t measured_current(GunBoard& board) {
  uint32_t currents[3] = {0, 0, 0};
  board.phase_currents(currents);
  return static_cast<int32_t>(getMaxPhaseCurrent(currents) / 100);
}

}  // namespace

bool awaits_offer(ChargePointStatus status, const GunProcess& gp) {
  return status == ChargePointStatus::Preparing && gp.wakeUpStep >= kStepWakeUp;
}

bool may_offer(ChargePointStatus status, const GunProcess& gp) {
  return awaits_offer(status, gp) || isActiveChargingStatus(status);
}

void updateVolAndCurValue(CurrentGun own, CurrentGun peer, const CurrentSettings& s, CurrentControlState& state) {
  // Parsing the same text again fills the same table: only a changed text is parsed.
  if (!state.rotationParsed || state.rotationText != s.ConnectorPhaseRotation) {
    state.rotationValid = parseConnectorPhaseRotation(s.ConnectorPhaseRotation.c_str(), &state.rotation) == 1;
    state.rotationText = s.ConnectorPhaseRotation;
    state.rotationParsed = true;
  }
  const bool valid = state.rotationValid;
  const PhaseRotation mine = state.rotation[static_cast<size_t>(own.gun)].code;
  if (!valid || mine == PhaseRotation::NotApplicable) {
    if (!state.phaseLogged) {
      state.phaseLogged = true;
      if (!valid && mine == PhaseRotation::Unknown) LOGE("PHASE_UNKNOWN for gun_id=%d", own.gun);
      if (valid) LOGD("PHASE_NOTAPPLICABLE, gun_id:%d, phase=%s", own.gun, phaseRotationToString(mine));
    }
  } else {
    state.phaseLogged = false;
  }
  // Without a known phase a gun counts as sharing the other's (first_grid_phase
  // gives none): the station limit is balanced whatever the rotation says.
  balance(own, peer, s, state);
}

void sync_peer_local_current_limit_from_smart(CurrentGun own, CurrentGun peer, const CurrentSettings& s,
                                              CurrentControlState& state) {
  if (s.NumberOfConnectors < 2 || !isChargingStatus(own.status) || !isChargingStatus(peer.status)) return;
  const BalanceGun ownView = balance_view(own, s, state.rotation);
  const std::optional<double> limit = peer_limit_from_smart(s.LimitCurrentForCharger, ownView,
                                                            balance_view(peer, s, state.rotation));
  if (!limit) {
    balance(peer, own, s, state);
    return;
  }
  peer.gp.local_current_limit = *limit;
  LOGD("sync gun %d local_current_limit to %.1fA by gun %d smart_limit %.1fA", peer.gun, *limit, own.gun,
       ownView.smartLimit);
}

namespace {

// The offer before the reservation and the feedback: the smallest of the
// cable, MaxCurrent, the station limit and, while the gun may offer, its
// load and profile limits (0 below the minimum).
int offer_ceiling(CurrentGun own, CurrentGun peer, const CurrentSettings& s, CurrentControlState& state,
                  uint32_t cable) {
  GunProcess& gp = own.gp;
  const auto site10 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s.LimitCurrentForCharger} * 10, kMaxOfferCurrent));
  int work = static_cast<int>(std::min({s.MaxCurrent, cable, site10}));
  const double smart = gp.smart_limit.load();
  const int smart10 = smart >= 0.0 ? static_cast<int>(std::trunc(smart * 10)) : -1;
  const bool active = isActiveChargingStatus(own.status);
  if (!active && !awaits_offer(own)) return work;
  if (active) sync_peer_local_current_limit_from_smart(own, peer, s, state);
  const double loadLimit = gp.local_current_limit.load();
  const int load = static_cast<int>(std::trunc(loadLimit));
  if (loadLimit >= 0.0) work = load <= kLoadLimitFloor ? 0 : std::min(load * 10, work);
  if (active && smart10 >= 0) {
    if (smart10 < kProfileMinimum10) {
      work = 0;
    } else if (work > 0) {
      work = std::min(smart10, work);
    }
  }
  if (work < static_cast<int>(kNoOfferCurrent)) work = 0;
  if (work != state.lastLoggedWork) {
    state.lastLoggedWork = work;
    LOGD("gun %d final work_current:%d, load_limit:%dA, smart_limit:%.1fA", own.gun, work,
         loadLimit >= 0.0 ? load : -1, smart);
  }
  return work;
}

}  // namespace

void SetPower(CurrentGun own, CurrentGun peer, const CurrentSettings& s, CurrentControlState& state, int64_t now) {
  GunProcess& gp = own.gp;
  const uint32_t cable = own.board.cable();
  const bool cablePresent = cable > kNoCable;
  // Every path passes the reservation: a gun without a cable offers and
  // holds nothing, so the other gun may take its share at its next step.
  const int work = reserve_offer(own, peer, s, cablePresent ? offer_ceiling(own, peer, s, state, cable) : 0);
  int32_t offer = 0;
  if (cablePresent) {
    FeedbackStep step;
    offer = ApplyDynamicPwmFeedback(state.feedback, own.status, IsPlcChargingMode(gp), work,
                                    measured_current(own.board), now, &step);
    if (step.window) {
      LOGI("[DynamicLoad] gun=%d measured=%.1fA filtered=%.1fA pwm=%.1fA ceiling=%.1fA state=%d stable=%d", own.gun,
           step.measured / 10.0, state.feedback.filtered / 10.0, offer / 10.0, work / 10.0,
           static_cast<int>(state.feedback.state), state.feedback.stableCount);
    }
  }
  const uint32_t previous = gp.WorkMaxCurent.load();
  const auto next = static_cast<uint32_t>(std::max(offer, 0));
  if (own.status == ChargePointStatus::SuspendedEVSE && previous <= kNoOfferCurrent && next > kNoOfferCurrent) {
    gp.restartRequest = 1;
  }
  gp.WorkMaxCurent = next;
}

void release_offer_reservations() {
  std::lock_guard lock(g_ledger.mutex);
  for (std::atomic<uint32_t>& reserved : g_ledger.reserved) reserved = 0;
}

void update_current_control(CurrentGun own, CurrentGun peer, const CurrentSettings& settings,
                            CurrentControlState& state, int64_t now) {
  // A ChargePointMaxProfile limits both guns together, as the station's
  // own limit does: the lower of the two (whole A, rounded down) is shared.
  CurrentSettings s = settings;
  if (const double profile = station_profile_limit(); profile >= 0.0) {
    s.LimitCurrentForCharger = std::min(s.LimitCurrentForCharger, static_cast<uint32_t>(std::min(profile, 1e6)));
  }
  own.gp.awaitingOffer = awaits_offer(own);
  updateVolAndCurValue(own, peer, s, state);
  SetPower(own, peer, s, state, now);
}
