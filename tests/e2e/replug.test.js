// An EV plugged in again while its gun finishes, in free mode against the
// strict test central system: charging, the pilot goes to 12 V (the cable
// pulled while the EV asks, or a loose pilot contact) and comes back 3 s
// later, within the connector's 5 s unlock pulse, in state B or in state C
// (an EV may ask before any offer). The gun leaves Finishing for a new
// session as from Available and charges again within 30 s of the EV's
// return; the central system sees the first transaction stopped
// (EVDisconnected) before a new one starts, and the contactor stays open
// from the pull until the new session has started.
// Station.stop() fails a test whose board the simulator saw unsafe.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  startOnlineStation, calls, statuses, waitForStatus, numberTransactions, contactorLine, chargeNow, STEP_MS,
} = require('./support/central_system');
const { waitFor, holdsFor, delay, pilotDuty } = require('./support/station');

const BACK_AFTER_MS = 3000;
const CHARGES_AGAIN_MS = 30000;

// Watches gun 0's contactor every 20 ms until `done()`: resolves with what
// the connector had reported (from report `from` on) when it was first
// seen closed, or null.
function watchContactorOpen(cs, station, from, done) {
  return (async () => {
    while (!done()) {
      if ((await contactorLine(station, 0)) === 1) return statuses(cs, 1).slice(from).join(', ');
      await delay(20);
    }
    return null;
  })();
}

test('an EV plugged in again 3 s after its pilot went to 12 V charges in a new session', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  numberTransactions(cs, 600);
  const cases = [
    { state: 'B', what: 'back in state B, asking once offered' },
    { state: 'C', what: 'back in state C, asking before any offer' },
  ];
  for (const c of cases) {
    await t.test(c.what, async (st) => {
      // From an unplugged EV and an Available gun, whatever a case before left.
      await station.sim('ev 0 unplug');
      await waitFor(() => statuses(cs, 1).at(-1) === 'Available', STEP_MS, 'connector 1 Available');
      const starts = calls(cs, 'StartTransaction').length;
      const stops = calls(cs, 'StopTransaction').length;
      await chargeNow(cs, station, 0);
      const first = cs.transactionIds[1].at(-1);

      const from = statuses(cs, 1).length;
      const pulledAt = Date.now();
      await station.sim('ev 0 state A');
      await waitFor(async () => (await contactorLine(station, 0)) === 0, STEP_MS, 'the contactor open');
      const newStart = () => calls(cs, 'StartTransaction').length > starts + 1;
      let watching = true;
      const watch = watchContactorOpen(cs, station, from, () => !watching || newStart());
      try {
        await waitForStatus(cs, 1, 'Finishing', from);
        await holdsFor(() => statuses(cs, 1).at(-1) === 'Finishing' || `reported ${statuses(cs, 1).at(-1)}`,
          Math.max(0, pulledAt + BACK_AFTER_MS - Date.now()), 'the EV away');
        await station.sim(`ev 0 state ${c.state}`);
        const backAt = Date.now();
        const left = () => Math.max(0, backAt + CHARGES_AGAIN_MS - Date.now());
        if (c.state === 'B') {
          await waitFor(() => newStart() && pilotDuty(station, 0) !== '1000000', left(),
            'the new session offering current');
          await station.sim('ev 0 state C');
        }
        await waitFor(async () => (await contactorLine(station, 0)) === 1, left(), 'the contactor closed again');
        st.diagnostic(`the contactor closed again ${Date.now() - backAt} ms after the EV was back`);
        await waitForStatus(cs, 1, 'Charging', from, left());
      } finally {
        watching = false;
      }
      assert.equal(await watch, null, 'the contactor stayed open until the new session started');

      const reported = statuses(cs, 1).slice(from);
      assert.deepEqual(reported.slice(0, 3), ['Finishing', 'Available', 'Preparing'], reported.join(', '));
      assert.equal(reported.at(-1), 'Charging');
      const sent = cs.stationCalls();
      const stopAt = sent.findIndex((m) => m.action === 'StopTransaction' && m.payload.transactionId === first);
      assert.ok(stopAt >= 0, `transaction ${first} stopped`);
      assert.equal(sent[stopAt].payload.reason, 'EVDisconnected');
      assert.equal(calls(cs, 'StopTransaction').length, stops + 1, 'one StopTransaction');
      assert.equal(calls(cs, 'StartTransaction').length, starts + 2, 'one new StartTransaction');
      const second = cs.transactionIds[1].at(-1);
      assert.notEqual(second, first);
      const startAt = sent.findLastIndex((m) => m.action === 'StartTransaction');
      assert.ok(startAt > stopAt, 'the new transaction starts after the first was stopped');
      assert.deepEqual(station.logMatches(/waits in Finishing on the pilot/), [], 'no wait on the pilot');
      assert.equal(await station.sim('safety'), 'violations=0');

      const unplugAt = statuses(cs, 1).length;
      await station.sim('ev 0 unplug');
      await waitForStatus(cs, 1, 'Available', unplugAt);
    });
  }
  cs.assertHealthy();
});
