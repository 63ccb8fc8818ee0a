// Faults under load on the simulated board, both guns charging (free mode,
// the EV asking at once): residual-current and breaker trips repeated, a
// lock lost, a gun too hot. The fault scan opens the contactor itself: a
// trip within the simulator's 100 ms (its `safety longest`), the others
// within 1 s; the gun goes Faulted with the fault's error code, its
// transaction is stopped and reported once, and once the fault is gone
// (for the lock: once the EV has gone too) the gun is Available again. Station.stop() fails the test on any
// violation the safety watch counted.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  startOnlineStation, calls, statusReports, waitForStatus, numberTransactions, contactorLine, chargeNow, STEP_MS,
} = require('./support/central_system');
const { waitFor } = require('./support/station');

const TRIPS = [
  { name: 'residual current', set: (g) => `rcd ${g} trip`, clear: (g) => `rcd ${g} clear`, code: 'OtherError' },
  { name: 'breaker', set: (g) => `gpio set ${42 + g} 1`, clear: (g) => `gpio set ${42 + g} 0`,
    code: 'PowerSwitchFailure' },
];

function stopsOf(cs, transactionId) {
  return calls(cs, 'StopTransaction').filter((c) => c.payload.transactionId === transactionId);
}

// One charge on the gun cut by a fault: the contactor opens within
// `withinMs` of the fault, the gun is Faulted with `errorCode`, the charge's
// transaction stopped once; the fault released, the gun is Available again.
async function chargeAndFault(cs, station, gun, fault, errorCode, withinMs) {
  const ids = () => cs.transactionIds[gun + 1] || [];
  const before = ids().length;
  const from = await chargeNow(cs, station, gun);
  await waitFor(() => ids().length > before, STEP_MS, 'the StartTransaction');
  const transactionId = ids()[ids().length - 1];
  const at = Date.now();
  await station.sim(fault.set);
  await waitFor(async () => (await contactorLine(station, gun)) === 0, 5000, `gun ${gun}: the contactor open`);
  const openMs = Date.now() - at;
  assert.ok(openMs <= withinMs + 200, `gun ${gun}: ${fault.name}: the contactor opened ${openMs} ms after it`);
  const faulted = await waitForStatus(cs, gun + 1, 'Faulted', from);
  assert.equal(faulted.errorCode, errorCode, `gun ${gun}: ${fault.name}`);
  await waitFor(() => stopsOf(cs, transactionId).length === 1, STEP_MS, 'the StopTransaction');
  const back = statusReports(cs, gun + 1).length;
  await station.sim(fault.clear);
  // A lock fault lasts until the EV has gone.
  if (fault.untilUnplugged) await station.sim(`ev ${gun} unplug`);
  await waitForStatus(cs, gun + 1, 'Available', back);
  return transactionId;
}

test('trips under load open the contactor within 100 ms, again and again, on both guns', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  numberTransactions(cs, 100);
  await waitForStatus(cs, 2, 'Available');
  const stopped = [];
  await Promise.all([0, 1].map(async (gun) => {
    for (const fault of [TRIPS[gun], TRIPS[1 - gun], TRIPS[gun]]) {
      stopped.push(await chargeAndFault(cs, station, gun,
        { name: fault.name, set: fault.set(gun), clear: fault.clear(gun) }, fault.code, 100)
        .catch((error) => { throw new Error(`${error.message} (${fault.name} on gun ${gun})`); }));
      // The EV is still asking: the next charge starts by itself; the
      // same EV leaves and comes again to keep the charges apart.
      await station.sim(`ev ${gun} unplug`);
    }
  }));
  const longest = await station.sim('safety longest');
  t.diagnostic(`safety longest: ${longest}`);
  for (const key of ['rcd', 'breaker']) {
    const held = Number(new RegExp(`(?:^| )${key}=(-?\\d+)`).exec(longest)[1]);
    assert.ok(held >= 0 && held <= 100, `the longest ${key} trip held the contactor closed ${held} ms`);
  }
  for (const id of stopped) assert.equal(stopsOf(cs, id).length, 1, `transaction ${id} stopped once`);
  cs.assertHealthy();
});

test('a lock lost during a charge, and a gun too hot: stopped, Faulted, Available once it is over', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  numberTransactions(cs, 200);
  await waitForStatus(cs, 2, 'Available');
  const [lock, hot] = await Promise.all([
    chargeAndFault(cs, station, 0,
      { name: 'a lost lock', set: 'lock 0 stuck0', clear: 'lock 0 follow', untilUnplugged: true },
      'ConnectorLockFailure', 1000),
    chargeAndFault(cs, station, 1, { name: 'a hot gun', set: 'temp 1 105', clear: 'temp 1 25' },
      'HighTemperature', 1000),
  ]).catch(async (error) => {
    throw new Error(`${error.message}\n${station.log.slice(-40).join('\n')}`);
  });
  assert.equal(stopsOf(cs, lock)[0].payload.reason, 'Other');
  assert.equal(stopsOf(cs, hot)[0].payload.reason, 'Other');
  assert.ok(station.logMatches(/gun 1 lock lost under load/).length === 1, 'the lost lock is logged once');
  cs.assertHealthy();
});
