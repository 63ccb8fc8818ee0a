#include "charging/current_control.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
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
// carries it, and holds it until its pilot no longer does, so a gun
// raises its offer only into current the other no longer holds. A gun
// lowers its offer at once (reserve_offer): in the cycle after the station
// limit fell, the gun that steps first is at its new share while the other
// still offers its old one, so the two together may be above the new
// limit for that cycle, never above the old one. Otherwise the two pilots
// never offer more than the station limit together.
struct OfferLedger {
  std::mutex mutex;
  std::atomic<uint32_t> reserved[2] = {0, 0};
};
OfferLedger g_ledger;

// The gun's place in two-gun arrays (gun 1 first).
size_t slot(const CurrentGun& g) { return g.gun == 1 ? 0 : 1; }

// The guns (bit 0 gun 1) whose last cycle found a station limit that
// charges no gun. The station says so when the first gun finds it.
std::atomic<uint8_t> g_limitChargesNone{0};

// A station limit of 6 A or less leaves no offer to any gun: logged once,
// by the gun that finds it first, and again only once every gun has found
// a limit that charges and then one that does not.
void note_station_limit(const CurrentGun& own, const CurrentSettings& s, uint32_t configured, double profile) {
  const auto bit = static_cast<uint8_t>(1u << slot(own));
  const bool none = uint64_t{s.LimitCurrentForCharger} * 10 <= kNoOfferCurrent;
  if (none == ((g_limitChargesNone.load() & bit) != 0)) return;
  if (!none) {
    g_limitChargesNone.fetch_and(static_cast<uint8_t>(~bit));
    return;
  }
  if (g_limitChargesNone.fetch_or(bit) != 0) return;
  if (profile >= 0.0) {
    LOGI("station limit %u A charges no gun: an offer must be above 6.0 A (LimitCurrentForCharger %u A, "
         "ChargePointMaxProfile %.1f A)",
         s.LimitCurrentForCharger, configured, profile);
  } else {
    LOGI("station limit %u A charges no gun: an offer must be above 6.0 A (LimitCurrentForCharger)",
         s.LimitCurrentForCharger);
  }
}

// What the gun's pilot offers or may offer at once (0.1 A).
uint32_t held_by(const CurrentGun& g) {
  return std::max(g_ledger.reserved[slot(g)].load(), g.board.pilot_offer());
}

// The own offer within what the station limit leaves beside the peer's
// (on a one-gun station: the station limit), and reserved. A gun lowers
// its offer at once, whatever the other holds: after the limit fell both
// come down to their shares, neither through no offer, and together they
// never hold more than before. It raises only into current the other no
// longer holds. A gun whose pilot offers nothing now reserves nothing.
int reserve_offer(const CurrentGun& own, const CurrentGun& peer, const CurrentSettings& s, int work) {
  std::lock_guard lock(g_ledger.mutex);
  if (!may_offer(own)) {
    g_ledger.reserved[slot(own)] = 0;
    return work;
  }
  int64_t left = int64_t{s.LimitCurrentForCharger} * 10;
  if (s.NumberOfConnectors >= 2) left -= held_by(peer);
  if (work > left) {
    const int64_t room = left > int64_t{kNoOfferCurrent} ? left : 0;
    int64_t holding = std::min<int64_t>(work, held_by(own));
    if (holding <= int64_t{kNoOfferCurrent}) holding = 0;
    work = static_cast<int>(std::max(room, holding));
  }
  g_ledger.reserved[slot(own)] = static_cast<uint32_t>(std::max(work, 0));
  return work;
}

// The most the gun's own limits let it offer, 0.1 A: its cable, MaxCurrent,
// its connector limit and, while its pilot may carry an offer, its profile
// limit (under 8 A none). 6.0 A or less is none.
uint32_t own_ceiling(const CurrentGun& g, const CurrentSettings& s, uint32_t cable) {
  if (cable <= kNoCable) return 0;
  uint32_t ceiling = std::min({s.MaxCurrent, cable, connector_limit(s, g.gun) * 10, kMaxOfferCurrent});
  const double smart = g.gp.smart_limit.load();
  if (smart >= 0.0 && may_offer(g)) {
    const auto smart10 = static_cast<uint32_t>(std::min(std::trunc(smart * 10), 1e6));
    ceiling = smart10 < static_cast<uint32_t>(kProfileMinimum10) ? 0 : std::min(smart10, ceiling);
  }
  return ceiling > kNoOfferCurrent ? ceiling : 0;
}

// The gun as the sharing sees it, from what its current control
// published; the own gun has published this cycle's already.
ShareGun share_view(const CurrentGun& g, bool mayOffer) {
  ShareGun view;
  view.mayOffer = mayOffer;
  view.ceiling = g.gp.ownCeiling.load();
  view.settled = g.gp.settledOffer.load();
  view.chargeStartTime = g.gp.chargeStartTime.load();
  return view;
}

// Publishes the own ceiling, shares the station limit and sets the own
// gun's local_current_limit to its share. A one-gun station shares with
// no one.
void balance(CurrentGun own, CurrentGun peer, const CurrentSettings& s, CurrentControlState& state) {
  own.gp.ownCeiling = own_ceiling(own, s, own.board.cable());
  std::array<ShareGun, 2> guns{};
  guns[slot(own)] = share_view(own, may_offer(own));
  // The other gun's flow step is its thread's: its awaiting flag stands for it.
  if (s.NumberOfConnectors >= 2) {
    guns[slot(peer)] = share_view(peer, peer.gp.awaitingOffer.load() || isActiveChargingStatus(peer.status));
  }
  const auto station10 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s.LimitCurrentForCharger} * 10, UINT32_MAX));
  state.shares = share_station_limit(station10, guns);
  state.local_current_limit = state.shares.allowed[slot(own)] / 10.0;
}

// "dual-gun allocation" while both guns hold a share, once per change:
// both shares and what the own gun's reservation got.
void log_allocation(const CurrentGun& own, const CurrentGun& peer, CurrentControlState& state, int work) {
  if (!state.shares.shared) {
    state.lastAllocation = {};
    return;
  }
  const std::array<int, 3> allocation = {static_cast<int>(state.shares.allowed[slot(own)] / 10),
                                         static_cast<int>(state.shares.allowed[1 - slot(own)] / 10),
                                         work / 10};
  if (allocation == state.lastAllocation) return;
  state.lastAllocation = allocation;
  LOGI("dual-gun allocation: gun %d target=%uA, gun %d target=%uA, applied=%dA", own.gun,
       static_cast<unsigned>(allocation[0]), peer.gun, static_cast<unsigned>(allocation[1]), allocation[2]);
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
  // Whatever ConnectorPhaseRotation says, the two guns share the station
  // limit: their shares never add up to more than it.
  balance(own, peer, s, state);
}

namespace {

// The offer before the reservation and the feedback: the gun's own
// ceiling within the station limit and, while its pilot may carry an
// offer, its share (local_current_limit: 5 A or less offers nothing).
int offer_ceiling(CurrentGun own, const CurrentSettings& s, CurrentControlState& state, uint32_t cable) {
  const GunProcess& gp = own.gp;
  const auto site10 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s.LimitCurrentForCharger} * 10, kMaxOfferCurrent));
  int work = static_cast<int>(std::min(own_ceiling(own, s, cable), site10));
  if (!may_offer(own)) return work;
  const double loadLimit = state.local_current_limit;
  const int load10 = loadLimit >= 0.0 ? static_cast<int>(std::trunc(std::min(loadLimit, 1e6) * 10)) : -1;
  if (load10 >= 0) work = load10 <= kLoadLimitFloor * 10 ? 0 : std::min(load10, work);
  if (work < static_cast<int>(kNoOfferCurrent)) work = 0;
  if (work != state.lastLoggedWork) {
    state.lastLoggedWork = work;
    LOGD("gun %d final work_current:%d, load_limit:%dA, smart_limit:%.1fA", own.gun, work,
         load10 >= 0 ? load10 / 10 : -1, gp.smart_limit.load());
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
  const int work = reserve_offer(own, peer, s, cablePresent ? offer_ceiling(own, s, state, cable) : 0);
  log_allocation(own, peer, state, work);
  int32_t offer = 0;
  if (cablePresent) {
    FeedbackStep step;
    offer = ApplyDynamicPwmFeedback(state.feedback, own.status, IsPlcChargingMode(gp), work,
                                    measured_current(own.board), now, &step);
    // Logged when a window moves the offer, not for every window of a steady one.
    if (step.window && offer != static_cast<int32_t>(gp.WorkMaxCurent.load())) {
      LOGI("[DynamicLoad] gun=%d measured=%.1fA filtered=%.1fA pwm=%.1fA ceiling=%.1fA state=%d stable=%d", own.gun,
           step.measured / 10.0, state.feedback.filtered / 10.0, offer / 10.0, work / 10.0,
           static_cast<int>(state.feedback.state), state.feedback.stableCount);
    }
  }
  gp.settledOffer = cablePresent ? static_cast<uint32_t>(settled_offer(state.feedback)) : 0;
  const uint32_t previous = gp.WorkMaxCurent.load();
  const auto next = static_cast<uint32_t>(std::max(offer, 0));
  if (own.status == ChargePointStatus::SuspendedEVSE && previous <= kNoOfferCurrent && next > kNoOfferCurrent) {
    gp.restartRequest = 1;
  }
  gp.WorkMaxCurent = next;
}

void reset_shared_current_control() {
  std::lock_guard lock(g_ledger.mutex);
  for (std::atomic<uint32_t>& reserved : g_ledger.reserved) reserved = 0;
  g_limitChargesNone = 0;
}

void update_current_control(CurrentGun own, CurrentGun peer, const CurrentSettings& settings,
                            CurrentControlState& state, int64_t now) {
  // A ChargePointMaxProfile limits both guns together, as the station's
  // own limit does: the lower of the two (whole A, rounded down) is shared.
  CurrentSettings s = settings;
  const double profile = station_profile_limit();
  if (profile >= 0.0) {
    s.LimitCurrentForCharger = std::min(s.LimitCurrentForCharger, static_cast<uint32_t>(std::min(profile, 1e6)));
  }
  note_station_limit(own, s, settings.LimitCurrentForCharger, profile);
  own.gp.awaitingOffer = awaits_offer(own);
  updateVolAndCurValue(own, peer, s, state);
  SetPower(own, peer, s, state, now);
}
