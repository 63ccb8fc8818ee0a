/*
 * These tests check `decide_status`, which turns one `StatusInputs` snapshot into a
 * `StatusOutcome`: the new status, the table row that fired, a forced flag, suspend ticks,
 * `waitsOnPilot`, error code, stop reason and the session and cause bits to clear. The `In`
 * builder fills a snapshot in one expression. `row_cases` pairs every row of
 * `status_transitions()` with an input that reaches it, so the first test can check the table's
 * first-match order against `decide_status` itself. The remaining tests cover overlapping rows,
 * snapshots that keep their status, the choice between the two suspended states, free mode,
 * Finishing, Inoperative deferral, faults, and the fault-to-error-code mapping.
 */
#include "charging/status_decision.h"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <vector>

#include "board/fault_flags.h"
#include "core/gun_events.h"

namespace {

using S = ChargePointStatus;
// Short aliases for the session bits keep each case on one line; they are combined with `|` and
// handed to `bits()`.
constexpr uint32_t K = SESSION_CONTACTOR_ON;
constexpr uint32_t STOP = SESSION_STOP_REQUEST;
constexpr uint32_t W = SESSION_WAKEUP;
constexpr uint32_t START = SESSION_STARTING;
constexpr uint32_t CLOSED = SESSION_CLOSED;
constexpr uint32_t READY = SESSION_READY;

// A snapshot in a few words: In(S::Charging).cp(9).bits(K | STOP).
struct In {
  // Only the fields a setter touches differ between cases; every other field keeps what
  // `StatusInputs` starts with, so a case states just the inputs its row reads.
  StatusInputs v;
  // Explicit, so a bare status never converts to a builder by accident.
  explicit In(S status) {
    v.status = status;
    v.authenticationType = 0;  // free mode off unless a case sets it
  }
  In& cp(uint32_t level) { v.cp = level; return *this; }
  // Replaces the whole session word rather than OR-ing into it, so a second `bits()` call in one
  // chain drops the bits of the first.
  In& bits(uint32_t b) { v.session = b; return *this; }
  // The id and its expiry are set together; a reservation is unexpired unless the second argument
  // says otherwise, as in row 33's `reservation(3, true)`.
  In& reservation(uint32_t id, bool expired = false) {
    v.reservationId = id;
    v.reservationExpired = expired;
    return *this;
  }
  In& authorized() { v.authorized = true; return *this; }
  In& started() { v.sessionStarted = true; return *this; }
  In& tx(uint32_t id) { v.transactionId = id; return *this; }
  In& startTime() { v.startTimeSet = true; return *this; }
  // The lock and the wake-up step always go together here, so no case carries a step without the
  // lock. The rows use step 2 at CP 9 and step 3 at CP 6.
  In& locked(uint32_t step) { v.locked = true; v.wakeUpStep = step; return *this; }
  In& woken() { v.wokenUp = true; return *this; }
  In& ticks(uint32_t t) { v.suspendTicks = t; return *this; }
  In& reason(StopReason r) { v.stopReason = r; return *this; }
  In& tooLow() { v.offeredCurrentTooLow = true; return *this; }
  In& auth(uint8_t type) { v.authenticationType = type; return *this; }
  In& freeMode() { v.freeModeEnabled = true; return *this; }
  In& held() { v.freeModeHeld = true; return *this; }
  In& unplugged() { v.evUnplugged = true; return *this; }
  In& pulse() { v.unlockPending = true; return *this; }
  // The two operative flags are only ever cleared by the builder, so every other case runs with
  // the connector and charger operative. Row 34 relies on this to leave Unavailable.
  In& inoperative() { v.connectorOperative = false; return *this; }
  In& chargerInoperative() { v.chargerOperative = false; return *this; }
  In& gunFaults(uint16_t w) { v.gunFaults = w; return *this; }
  In& stationFaults(uint8_t w) { v.stationFaults = w; return *this; }
};

// `row` must equal both the case's index in `row_cases` and the `StatusOutcome.row` that
// `decide_status` reports.
struct RowCase {
  int row;  // the row that must win
  StatusInputs in;
  S to;
};

// A snapshot and the status the decision must reach from it.
struct StatusCase {
  const char* what;
  StatusInputs in;
  S to;
};

// Compares only the status; row, forced and the other outcome fields are not checked here. `what`
// labels the failing case.
void expect_statuses(std::span<const StatusCase> cases) {
  for (const StatusCase& c : cases) EXPECT_EQ(decide_status(c.in).status, c.to) << c.what;
}

// One case per row, in table order. Each input also satisfies a later row
// where rows overlap, so the case shows the earlier row winning.
std::vector<RowCase> row_cases() {
  // Copies the snapshot out of the temporary builder, because the vector stores plain
  // `StatusInputs`.
  auto a = [](const In& in) { return in.v; };
  // Rows 0 and 1 show the overlap: both are Available with READY at CP 9, but the reservation id 7
  // makes row 0 match first and give Reserved. Without it, row 1 gives Preparing.
  return {
      {0, a(In(S::Available).reservation(7).bits(READY).cp(9)), S::Reserved},
      {1, a(In(S::Available).bits(READY).cp(9)), S::Preparing},
      {2, a(In(S::Available).bits(READY).cp(6)), S::Preparing},
      {3, a(In(S::Available).bits(READY).cp(12).authorized()), S::Preparing},
      {4, a(In(S::Preparing).bits(STOP | START).cp(12).started()), S::Finishing},
      {5, a(In(S::Preparing).bits(START).cp(9).started().locked(2).woken()), S::SuspendedEV},
      {6, a(In(S::Preparing).bits(K).cp(6).started().locked(3).woken().tooLow()), S::SuspendedEVSE},
      {7, a(In(S::Preparing).bits(START).cp(12).started()), S::Finishing},
      {8, a(In(S::Preparing).bits(K).cp(12).started()), S::Finishing},
      {9, a(In(S::Preparing).cp(12)), S::Available},
      {10, a(In(S::Preparing).bits(K).cp(6).started()), S::Charging},
      {11, a(In(S::Charging).bits(STOP).cp(12)), S::Finishing},
      {12, a(In(S::Charging).bits(STOP).cp(9)), S::Finishing},
      {13, a(In(S::Charging).bits(K | STOP).cp(6).tooLow()), S::SuspendedEVSE},
      {14, a(In(S::Charging).bits(K | STOP).cp(9)), S::Finishing},
      {15, a(In(S::Charging).bits(K).cp(9).tooLow()), S::SuspendedEVSE},
      {16, a(In(S::Charging).bits(K).cp(9)), S::SuspendedEV},
      {17, a(In(S::Charging).bits(K | STOP).cp(12)), S::Finishing},
      {18, a(In(S::Charging).bits(K).cp(6).tooLow()), S::SuspendedEVSE},
      {19, a(In(S::SuspendedEVSE).bits(STOP).cp(12).ticks(7)), S::Finishing},
      {20, a(In(S::SuspendedEVSE).bits(STOP | K).cp(6).ticks(49)), S::Finishing},
      {21, a(In(S::SuspendedEVSE).bits(STOP).cp(0).ticks(7)), S::SuspendedEVSE},
      {22, a(In(S::SuspendedEVSE).bits(K).cp(6)), S::Charging},
      {23, a(In(S::SuspendedEVSE).bits(K).cp(12)), S::Finishing},
      {24, a(In(S::SuspendedEVSE).cp(9).woken()), S::SuspendedEV},
      {25, a(In(S::SuspendedEV).bits(K).cp(6).tooLow()), S::Charging},
      {26, a(In(S::SuspendedEV).bits(STOP).cp(12)), S::Finishing},
      {27, a(In(S::SuspendedEV).bits(K).cp(12)), S::Finishing},
      {28, a(In(S::SuspendedEV).cp(6).tooLow()), S::SuspendedEVSE},
      {29, a(In(S::Finishing).bits(CLOSED).cp(12).authorized()), S::Available},
      {30, a(In(S::Finishing).bits(CLOSED).cp(9).authorized().reason(StopReason::Local)), S::Preparing},
      {31, a(In(S::Reserved).authorized()), S::Available},
      {32, a(In(S::Reserved).reservation(3).authorized().cp(9)), S::Preparing},
      {33, a(In(S::Reserved).reservation(3, true).cp(9).auth(2)), S::Preparing},
      {34, a(In(S::Unavailable)), S::Available},
      {35, a(In(S::Faulted)), S::Available},
  };
}

// For each row i, the test checks four things: the case for row i starts in that row's status,
// satisfies the row's own predicate, matches no earlier row with the same status, and
// `decide_status` reports row i, unforced, with the expected status.
TEST(StatusDecision, EveryRowInOrderWinsItsCaseWithTheFirstMatch) {
  const auto rows = status_transitions();
  const auto cases = row_cases();
  // Adding a row to the table without adding a case fails here, before any indexing.
  ASSERT_EQ(cases.size(), rows.size()) << "one case per row";
  std::set<int> seen;
  for (size_t i = 0; i < cases.size(); ++i) {
    const RowCase& c = cases[i];
    // Indexing `rows` by `c.row` below depends on this check.
    ASSERT_EQ(c.row, static_cast<int>(i)) << "cases follow the table order";
    const StatusTransition& row = rows[static_cast<size_t>(c.row)];
    SCOPED_TRACE("row " + std::to_string(c.row) + ": " + charge_point_status_text(row.from) + " | " +
                 row.condition);
    ASSERT_EQ(row.from, c.in.status);
    // `when` is the row's predicate evaluated on its own, so the case is proven to fit its row
    // independently of `decide_status`.
    ASSERT_TRUE(row.when(c.in)) << "the case satisfies its row";
    // Only earlier rows with the same `from` status can compete; rows for other statuses never
    // match this snapshot.
    for (int earlier = 0; earlier < c.row; ++earlier) {
      const StatusTransition& other = rows[static_cast<size_t>(earlier)];
      EXPECT_FALSE(other.from == c.in.status && other.when(c.in))
          << "earlier row " << earlier << " (" << other.condition << ") would win";
    }
    const StatusOutcome out = decide_status(c.in);
    EXPECT_EQ(out.row, c.row);
    EXPECT_EQ(out.status, c.to);
    // Table rows come back unforced; a forced outcome comes from the fault override tested further
    // down.
    EXPECT_FALSE(out.forced);
    seen.insert(out.row);
  }
  // Since each case's row is asserted to equal its index, this count reaching the table size also
  // rules out two cases landing on one row.
  EXPECT_EQ(seen.size(), rows.size()) << "every row is reached";
}

TEST(StatusDecision, OverlappingRowsResolveByOrder) {
  // Each snapshot satisfies two rows, and the expected status is that of the earlier row.
  const StatusCase overlaps[] = {
      {"a reservation wins over a ready gun with a plugged EV",
       In(S::Available).reservation(1).bits(READY).cp(9).v, S::Reserved},
      {"a stop with a session wins over the SuspendedEV step",
       In(S::Preparing).bits(STOP | START).cp(9).started().locked(2).woken().v, S::Finishing},
      {"a stop with a session wins over the SuspendedEVSE step",
       In(S::Preparing).bits(STOP | START).cp(9).started().locked(2).woken().tooLow().v, S::Finishing},
      {"a stop at CP 9 while charging ends the session, not a SuspendedEV",
       In(S::Charging).bits(K | STOP).cp(9).v, S::Finishing},
      {"an unplug while charging ends the session even with a stop of another reason",
       In(S::Charging).bits(K | STOP).cp(12).reason(StopReason::Local).v, S::Finishing},
      {"a stop in SuspendedEVSE at CP 9 wins over the resume", In(S::SuspendedEVSE).bits(STOP | K).cp(9).v,
       S::Finishing},
  };
  expect_statuses(overlaps);
  // Besides the status, the decision rewrites the stop reason. An unplug at CP 12 while Charging
  // reports EVDisconnected even though the snapshot carries Local.
  EXPECT_EQ(decide_status(In(S::Charging).bits(K | STOP).cp(12).reason(StopReason::Local).v).stopReason,
            StopReason::EVDisconnected);
}

TEST(StatusDecision, RowsWithoutAMatchKeepTheStatus) {
  // None of these match any row of their status, so `decide_status` must hand back the input
  // status. The trailing comments give the reason per case.
  const StatusInputs stays[] = {
      In(S::Available).cp(9).v,                   // not ready yet (unlock pulse)
      In(S::Available).bits(READY).cp(12).v,      // nothing plugged, nobody authorized
      In(S::Preparing).cp(9).authorized().v,      // waiting for the flow
      In(S::Preparing).cp(12).authorized().v,     // authorized first, waiting for the plug
      In(S::Charging).bits(K).cp(6).v,            // charging goes on
      In(S::Charging).bits(W).cp(12).v,           // the pilot is not measured while waking the EV
      In(S::SuspendedEVSE).cp(9).woken().tooLow().v,  // no stop, no offer: waits for it
      In(S::SuspendedEVSE).cp(9).v,               // the offer back, the EV being woken again
      In(S::SuspendedEVSE).cp(6).woken().tooLow().v,  // the EV asks, no offer: waits for it
      In(S::SuspendedEV).cp(9).woken().v,         // the EV does not take the offer
      In(S::SuspendedEV).bits(K).cp(9).v,         // contactor step, EV not asking
      In(S::Finishing).cp(12).v,                  // unlock pulse not over
      In(S::Finishing).bits(CLOSED).cp(9).v,  // EV still plugged, nobody authorized
      In(S::Finishing).bits(CLOSED).cp(9).auth(2).reason(StopReason::HardReset).v,
      In(S::Reserved).reservation(3).cp(9).v,
      In(S::Unavailable).inoperative().v,
      In(S::Faulted).bits(SESSION_FAULT).gunFaults(Electronic_lock_feedback_Flag).v,
  };
  for (const StatusInputs& in : stays) {
    const StatusOutcome out = decide_status(in);
    // `out.row` is printed so a failure shows which row fired when it should not have.
    EXPECT_EQ(out.status, in.status) << charge_point_status_text(in.status) << " row " << out.row;
  }
}

// With its session on, a gun whose pilot offers nothing reports
// SuspendedEVSE, and SuspendedEV only while the EV does not take the
// offer it carries; while the flow still wakes the EV it stays Preparing.
TEST(StatusDecision, TheOfferDecidesBetweenSuspendedEvseAndSuspendedEv) {
  // All of these have the session on. Waking without `woken()` keeps Preparing whatever the pilot
  // and offer. Once woken, `tooLow()` selects SuspendedEVSE over SuspendedEV. The woken, offered
  // CP 6 case stays Preparing because the contactor closes next.
  const StatusCase cases[] = {
      {"Preparing, waking the EV at CP 9", In(S::Preparing).bits(START).cp(9).started().locked(2).v,
       S::Preparing},
      {"Preparing, waking the EV, no offer yet", In(S::Preparing).bits(START).cp(9).started().locked(2).tooLow().v,
       S::Preparing},
      {"Preparing, the EV asking before the offer", In(S::Preparing).bits(START).cp(6).started().locked(2).v,
       S::Preparing},
      {"Preparing, woken, offered, CP 9", In(S::Preparing).bits(START).cp(9).started().locked(2).woken().v,
       S::SuspendedEV},
      {"Preparing, woken, no offer, CP 9",
       In(S::Preparing).bits(START).cp(9).started().locked(2).woken().tooLow().v, S::SuspendedEVSE},
      {"Preparing, woken, no offer, CP 6",
       In(S::Preparing).started().cp(6).locked(3).woken().tooLow().v, S::SuspendedEVSE},
      {"Preparing, woken, offered, CP 6: the contactor closes next",
       In(S::Preparing).started().cp(6).locked(3).woken().v, S::Preparing},
      {"Preparing without a session", In(S::Preparing).cp(9).authorized().locked(2).woken().tooLow().v,
       S::Preparing},
      {"Charging, CP 9, offered", In(S::Charging).bits(K).cp(9).v, S::SuspendedEV},
      {"Charging, CP 9, no offer", In(S::Charging).bits(K).cp(9).tooLow().v, S::SuspendedEVSE},
      {"Charging, CP 6, no offer", In(S::Charging).bits(K).cp(6).tooLow().v, S::SuspendedEVSE},
      {"SuspendedEV, the offer withdrawn at CP 9", In(S::SuspendedEV).cp(9).woken().tooLow().v, S::SuspendedEVSE},
      {"SuspendedEVSE, the offer back at CP 9, the EV woken", In(S::SuspendedEVSE).cp(9).woken().v,
       S::SuspendedEV},
      {"SuspendedEVSE, the offer back, the EV being woken again", In(S::SuspendedEVSE).bits(W).cp(9).v,
       S::SuspendedEVSE},
  };
  // Only the status of each case is checked.
  expect_statuses(cases);
}

// Free mode held on the plug-in (a refusal, a stop by the central system)
// starts nothing from Finishing or an expired reservation; an authorized
// idTag (a card, a remote start) still does.
TEST(StatusDecision, AHeldFreeModeStartsNothingButAnAuthorizedIdTagStill) {
  // `held()` blocks the restart from Finishing and from an expired reservation, while
  // `authorized()` overrides it. Unplugged at CP 12, Finishing still reaches Available when held.
  const StatusCase cases[] = {
      {"Finishing, free mode", In(S::Finishing).bits(CLOSED).cp(9).auth(2).held().v, S::Finishing},
      {"Finishing, OCPP free mode", In(S::Finishing).bits(CLOSED).cp(9).freeMode().held().v, S::Finishing},
      {"Finishing, a card", In(S::Finishing).bits(CLOSED).cp(9).auth(2).held().authorized().v, S::Preparing},
      {"Finishing, not held", In(S::Finishing).bits(CLOSED).cp(9).auth(2).v, S::Preparing},
      {"Finishing, unplugged", In(S::Finishing).bits(CLOSED).cp(12).auth(2).held().v, S::Available},
      {"Reserved, expired", In(S::Reserved).reservation(3, true).cp(9).auth(2).held().v, S::Reserved},
      {"Reserved, expired, a card", In(S::Reserved).reservation(3, true).cp(9).auth(2).held().authorized().v,
       S::Preparing},
  };
  expect_statuses(cases);
}

// An EV unplugged while the gun finishes and plugged in again before the
// stopped session closed (the unlock pulse still running) starts as from
// Available, whatever its pilot shows now; an EV that never left does not.
TEST(StatusDecision, AnEvPluggedInAgainInFinishingGoesBackToAvailableInAnyState) {
  // `unplugged()` sends a closed Finishing back to Available whatever the pilot, free mode, hold
  // or card say. It does not while the unlock pulse runs, and a gun that never left stays
  // Finishing.
  const StatusCase cases[] = {
      {"back in state C", In(S::Finishing).bits(CLOSED).cp(6).unplugged().v, S::Available},
      {"back in state B", In(S::Finishing).bits(CLOSED).cp(9).unplugged().v, S::Available},
      {"back in state B, free mode: a new plug-in, not the old one's restart",
       In(S::Finishing).bits(CLOSED).cp(9).auth(2).unplugged().v, S::Available},
      {"back in state B, free mode held by a remote stop",
       In(S::Finishing).bits(CLOSED).cp(9).auth(2).held().unplugged().v, S::Available},
      {"back, a card authorized", In(S::Finishing).bits(CLOSED).cp(9).authorized().unplugged().v, S::Available},
      {"back in state C, the unlock pulse not over", In(S::Finishing).cp(6).unplugged().pulse().v, S::Finishing},
      {"never left, state C", In(S::Finishing).bits(CLOSED).cp(6).v, S::Finishing},
  };
  expect_statuses(cases);
}

// Finishing waits on the pilot only when nothing else moves it on: the
// EV is still plugged in, no unlock pulse runs, and no row matches.
TEST(StatusDecision, FinishingWaitsOnThePilotOnlyWithNothingElseToDo) {
  // `waits` is the expected `waitsOnPilot` flag, not a status.
  struct Case {
    const char* what;
    StatusInputs in;
    bool waits;
  };
  // Waiting holds only for Finishing with the EV plugged in, no pulse, and no row moving it on. A
  // pulse, CP 12, a re-plug, free mode restarting, or Inoperative each clear it, and so does any
  // status other than Finishing.
  const Case cases[] = {
      {"closed, the EV in state B, nobody authorized", In(S::Finishing).bits(CLOSED).cp(9).v, true},
      {"closed, free mode held", In(S::Finishing).bits(CLOSED).cp(9).auth(2).held().v, true},
      {"closed, the EV in state C, free mode", In(S::Finishing).bits(CLOSED).cp(6).auth(2).v, true},
      {"no unlock pulse, the EV in state B", In(S::Finishing).cp(9).v, true},
      {"no unlock pulse, a pilot fault", In(S::Finishing).cp(0).v, true},
      {"the unlock pulse runs", In(S::Finishing).cp(9).pulse().v, false},
      {"unplugged", In(S::Finishing).cp(12).v, false},
      {"unplugged and back, the pulse over", In(S::Finishing).cp(6).unplugged().v, false},
      {"closed, free mode starts again", In(S::Finishing).bits(CLOSED).cp(9).auth(2).v, false},
      {"closed and unplugged", In(S::Finishing).bits(CLOSED).cp(12).v, false},
      {"closed, Inoperative", In(S::Finishing).bits(CLOSED).cp(9).inoperative().v, false},
      {"not Finishing", In(S::SuspendedEV).cp(9).woken().v, false},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_status(c.in).waitsOnPilot, c.waits) << c.what;
}

// The loop plays the caller, feeding `out.suspendTicks` back in on each cycle. Starting at 0, call
// n sees n−1 ticks, so call 50 sees 49 and leaves for Finishing; row 20 checks that same 49-tick
// step directly. Row 19 shows that at CP 12 the stop needs no wait.
TEST(StatusDecision, SuspendedEvseWithAStopWaitsFiftyCyclesAtCp6) {
  StatusInputs in = In(S::SuspendedEVSE).bits(STOP).cp(6).v;
  int cycles = 0;
  while (true) {
    const StatusOutcome out = decide_status(in);
    ++cycles;
    if (out.status != S::SuspendedEVSE) {
      EXPECT_EQ(out.status, S::Finishing);
      // Leaving SuspendedEVSE resets the counter, so the next suspension starts again from zero.
      EXPECT_EQ(out.suspendTicks, 0u);
      break;
    }
    in.suspendTicks = out.suspendTicks;
    // This bound ends the test if the ticks never advance, instead of looping forever.
    ASSERT_LT(cycles, 100);
  }
  EXPECT_EQ(cycles, 50);
}

// Without session bits, clearing either operative flag moves the gun to Unavailable at once. With
// a session, the status holds until Finishing closes.
TEST(StatusDecision, InoperativeWaitsForTheSessionToEnd) {
  // Without a session the change applies at once.
  EXPECT_EQ(decide_status(In(S::Available).inoperative().v).status, S::Unavailable);
  // The charger-wide flag alone is enough, even from an authorized Preparing.
  EXPECT_EQ(decide_status(In(S::Preparing).cp(9).authorized().chargerInoperative().v).status, S::Unavailable);
  EXPECT_EQ(decide_status(In(S::Reserved).reservation(2).inoperative().v).status, S::Unavailable);
  // A session keeps its status until it is over.
  const StatusInputs holding[] = {
      In(S::Charging).bits(K).cp(6).inoperative().v,
      In(S::SuspendedEVSE).cp(6).inoperative().v,
      In(S::SuspendedEV).cp(9).chargerInoperative().v,
      In(S::Preparing).bits(START).cp(9).started().inoperative().v,
      In(S::Finishing).cp(9).inoperative().v,
  };
  for (const StatusInputs& in : holding) {
    // Each of these snapshots has a session running, so its status is kept despite the pending
    // change.
    EXPECT_EQ(decide_status(in).status, in.status) << charge_point_status_text(in.status);
  }
  // The session still stops normally while the change waits.
  EXPECT_EQ(decide_status(In(S::Charging).bits(K).cp(12).inoperative().v).status, S::Finishing);
  // Once the session is closed the gun becomes Unavailable, never Preparing again.
  EXPECT_EQ(decide_status(In(S::Finishing).bits(CLOSED).cp(9).auth(2).inoperative().v).status,
            S::Unavailable);
  // Once Unavailable, the gun stays there while the flag stays cleared.
  EXPECT_EQ(decide_status(In(S::Unavailable).inoperative().v).status, S::Unavailable);
}

TEST(StatusDecision, AFaultOverridesEverythingAndHoldsForItsFirstCycle) {
  // Inoperative is set as well, so the fault is shown winning over the pending Unavailable change
  // and over Charging with its contactor bit.
  StatusInputs in = In(S::Charging).bits(K | SESSION_FAULT).cp(6).inoperative().v;
  in.gunFaults = leakage_protection_feedback_Flag;
  StatusOutcome out = decide_status(in);
  EXPECT_EQ(out.status, S::Faulted);
  // Only the fault path reports `forced`; the table tests always expect it false.
  EXPECT_TRUE(out.forced);
  EXPECT_EQ(out.errorCode, ChargePointErrorCode::OtherError);
  EXPECT_EQ(out.stopReason, StopReason::Other);

  // A fault already gone when the gun sees SESSION_FAULT still passes
  // through Faulted (its entry stops the session) before Available.
  out = decide_status(In(S::Charging).bits(K | SESSION_FAULT).cp(6).v);
  EXPECT_EQ(out.status, S::Faulted);
  // On the next cycle, Faulted with no fault words goes to Available. It also tells the caller
  // which session bit and which cause bit to clear, so the stale fault cannot re-enter Faulted.
  out = decide_status(In(S::Faulted).bits(SESSION_FAULT).cp(6).v);
  EXPECT_EQ(out.status, S::Available);
  EXPECT_EQ(out.errorCode, ChargePointErrorCode::NoError);
  EXPECT_EQ(out.clearSessionBits, SESSION_FAULT);
  EXPECT_EQ(out.clearCauseBits, CAUSE_FAULT_STOP);

  // A station fault faults every gun, whatever its session bits.
  out = decide_status(In(S::Available).stationFaults(cardReaderError).v);
  EXPECT_EQ(out.status, S::Faulted);
  EXPECT_EQ(out.errorCode, ChargePointErrorCode::ReaderFailure);
}

// `inferChargeErrorCode` picks one code from the station byte and the gun word; `inferStopReason`
// derives the reason from that code and the station byte. Where several flags are set, the table
// fixes which one wins. For example, `u8OverTemp` with `Contactor_Flag` gives HighTemperature,
// `PP_Flag` with `meterError` gives EVCommunicationError, and `cardReaderError` on the station
// beats `u8OverTemp` on the gun.
TEST(StatusDecision, ErrorCodesAndFaultStopReasons) {
  using E = ChargePointErrorCode;
  struct Case {
    uint8_t pile;
    uint16_t gun;
    E code;
    StopReason reason;
  };
  // With no flags, the result falls back to OtherError and reason Other. Only `u8LightingFlag` and
  // `voltage_12V_Flag` yield a reason other than Other.
  const Case cases[] = {
      {u8LightingFlag, Electronic_lock_feedback_Flag, E::GroundFailure, StopReason::EmergencyStop},
      {cardReaderError, u8OverTemp, E::ReaderFailure, StopReason::Other},
      {voltage_12V_Flag, 0, E::EVCommunicationError, StopReason::PowerLoss},
      {0, u8OverTemp | Contactor_Flag, E::HighTemperature, StopReason::Other},
      {0, Contactor_Flag, E::PowerSwitchFailure, StopReason::Other},
      {0, high_power_Flag, E::PowerSwitchFailure, StopReason::Other},
      {0, leakage_protection_feedback_Flag, E::OtherError, StopReason::Other},
      {0, dcLeakage6mA_Flag | Electronic_lock_feedback_Flag, E::OtherError, StopReason::Other},
      {0, Electronic_lock_feedback_Flag | PP_Flag, E::ConnectorLockFailure, StopReason::Other},
      {0, PP_Flag | meterError, E::EVCommunicationError, StopReason::Other},
      {0, meterError, E::PowerMeterFailure, StopReason::Other},
      {0, cpError, E::EVCommunicationError, StopReason::Other},
      {0, high_power2_Flag, E::OtherError, StopReason::Other},
      {0, 0, E::OtherError, StopReason::Other},
  };
  for (const Case& c : cases) {
    const E code = inferChargeErrorCode(c.pile, c.gun);
    // The flags are printed in hex so a failing row can be matched against the flag masks.
    EXPECT_EQ(code, c.code) << "pile 0x" << std::hex << int(c.pile) << " gun 0x" << c.gun;
    // The reason is computed from the code actually returned, so a wrong code shows up in the line
    // above, not here.
    EXPECT_EQ(inferStopReason(code, c.pile), c.reason) << charge_point_error_code_text(code);
  }
}

}  // namespace
