// The station limit against the strict central system and the simulated
// board: on a one-gun station whose ConnectorPhaseRotation is
// NotApplicable, a ChargePointMaxProfile set while idle holds the next
// charge from its first offer; on the two-gun station under a 20 A
// ChargePointMaxProfile, gun 2's cable pulled gives its share to gun 1,
// whose offer rises at its next step, and a TxDefaultProfile at the stack
// level and purpose of an installed one replaces it at the next
// evaluation. The pilots never offer more than the limit together. Under a
// 10 A ChargePointMaxProfile, too small for two offers, the gun that comes
// second is held at no offer and reports SuspendedEVSE, without a timer
// ending its session, until the first gun leaves. A station limit of 6 A
// written from the console charges no gun: the EV waits in SuspendedEVSE,
// the station says so once, and at 16 A the EV charges.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  startOnlineStation, waitForStatus, chargeNow, statuses, contactorLine, calls, STEP_MS,
} = require('./support/central_system');
const { waitFor, holdsFor, delay, pilotDuty, pilotAmps } = require('./support/station');
const { webPort, ConsoleSocket } = require('./support/console');

const DUTY_8A = 133000;
const NO_OFFER = 1000000;

function profile(connectorId, id, purpose, limit) {
  return {
    connectorId,
    csChargingProfiles: {
      chargingProfileId: id, stackLevel: 0, chargingProfilePurpose: purpose, chargingProfileKind: 'Absolute',
      chargingSchedule: { chargingRateUnit: 'A', chargingSchedulePeriod: [{ startPeriod: 0, limit }] },
    },
  };
}

// Samples both pilots every 50 ms until stopped: the highest duty of gun 1
// and the highest sum of both offers.
function sampleOffers(station) {
  const seen = { duties: [], highestSum: 0, stop: null };
  let sampling = true;
  const done = (async () => {
    while (sampling) {
      const duty = Number(pilotDuty(station, 0));
      if (duty < NO_OFFER) seen.duties.push(duty);
      seen.highestSum = Math.max(seen.highestSum, pilotAmps(station, 0) + pilotAmps(station, 1));
      await delay(50);
    }
  })();
  seen.stop = async () => {
    sampling = false;
    await done;
  };
  return seen;
}

test('a one-gun station holds a station limit set while idle from the first offer', async (t) => {
  const { cs, station } = await startOnlineStation(t,
    { config: { NumberOfConnectors: 1, ConnectorPhaseRotation: 'NotApplicable' } });
  const client = await cs.waitForClient('CP1');
  const set = station.log.length;
  assert.deepEqual(await client.call('SetChargingProfile', profile(0, 1, 'ChargePointMaxProfile', 8)),
    { status: 'Accepted' });
  await station.waitForLog(/station profile limit 8\.0 A/, { from: set, timeoutMs: 2000 });
  const seen = sampleOffers(station);
  try {
    await chargeNow(cs, station, 0);
    assert.ok(seen.duties.length > 0 && seen.duties[0] <= DUTY_8A, `the first offer: ${seen.duties[0]} ns`);
    await waitFor(() => Number(pilotDuty(station, 0)) === DUTY_8A, 40000, 'gun 1 at its 8 A');
    await delay(5000);
  } finally {
    await seen.stop();
  }
  const highest = Math.max(...seen.duties);
  assert.ok(highest <= DUTY_8A, `the pilot offered a duty of ${highest} ns under an 8 A station limit`);
  cs.assertHealthy();
});

test('a gun leaving the charge gives its share to the other at once', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  const client = await cs.waitForClient('CP1');
  const call = (method, params) => client.call(method, params);
  await waitForStatus(cs, 2, 'Available');
  assert.deepEqual(await call('SetChargingProfile', profile(0, 1, 'ChargePointMaxProfile', 20)),
    { status: 'Accepted' });
  const seen = sampleOffers(station);
  try {
    await chargeNow(cs, station, 0);
    await chargeNow(cs, station, 1);
    await waitFor(() => pilotAmps(station, 0) >= 9.95 && pilotAmps(station, 1) >= 9.95, 60000,
      'both guns at their 10 A');

    // Gun 2's cable pulled: gun 1 takes the station limit, climbing from
    // its next window of the offer's feedback (every 15 s).
    const from = statuses(cs, 2).length;
    await station.sim('ev 1 unplug');
    await waitForStatus(cs, 2, 'Finishing', from);
    await waitFor(() => pilotAmps(station, 0) > 10.05, 20000, 'gun 1 rising after gun 2 left');
    assert.equal(pilotAmps(station, 1), 0);

    // The stack level and purpose of an installed profile, a new id: it
    // replaces the installed one at the next evaluation.
    assert.deepEqual(await call('SetChargingProfile', profile(1, 710, 'TxDefaultProfile', 10)),
      { status: 'Accepted' });
    await waitFor(() => pilotAmps(station, 0) <= 10.05, 2000, 'gun 1 held to 10 A');
    const replaced = station.log.length;
    assert.deepEqual(await call('SetChargingProfile', profile(1, 709, 'TxDefaultProfile', 14)),
      { status: 'Accepted' });
    await station.waitForLog(/gun 1 \(transaction \d+\): profile limit 14\.0 A/, { from: replaced, timeoutMs: 2000 });
    await waitFor(() => pilotAmps(station, 0) > 10.05, 20000, 'gun 1 rising to the new 14 A');
  } finally {
    await seen.stop();
  }
  assert.ok(seen.highestSum <= 20.05, `the pilots offered ${seen.highestSum.toFixed(2)} A together under 20 A`);
  cs.assertHealthy();
});

test('a gun held at no offer under the station limit reports SuspendedEVSE until the limit has room', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  const client = await cs.waitForClient('CP1');
  await waitForStatus(cs, 2, 'Available');
  assert.deepEqual(await client.call('SetChargingProfile', profile(0, 1, 'ChargePointMaxProfile', 10)),
    { status: 'Accepted' });
  const seen = sampleOffers(station);
  try {
    await chargeNow(cs, station, 0);
    await waitFor(() => pilotAmps(station, 0) > 6, 20000, 'gun 1 offering');

    // Gun 2's EV plugged, not asking yet: once woken it is held at no offer.
    const from = statuses(cs, 2).length;
    await station.sim('ev 1 plug');
    await waitForStatus(cs, 2, 'SuspendedEVSE', from);
    assert.deepEqual(statuses(cs, 2).slice(from), ['Preparing', 'SuspendedEVSE'], 'never SuspendedEV');
    assert.equal(pilotAmps(station, 1), 0, 'gun 2 offers nothing');
    // Its EV asks: still held, the contactor open, no timer ends the session.
    await station.sim('ev 1 state C');
    await delay(15000);
    assert.deepEqual(statuses(cs, 2).slice(from), ['Preparing', 'SuspendedEVSE'], 'held, quietly');
    assert.equal(pilotAmps(station, 1), 0);
    assert.equal(await contactorLine(station, 1), 0, 'gun 2: no contactor without an offer');
    assert.equal(await contactorLine(station, 0), 1, 'gun 1 charges on');

    // Gun 1's EV leaves: gun 2 gets the station limit and charges.
    await station.sim('ev 0 unplug');
    await waitForStatus(cs, 2, 'Charging', from);
    await waitFor(async () => (await contactorLine(station, 1)) === 1, 5000, 'gun 2: the contactor');
    assert.ok(pilotAmps(station, 1) > 6, `gun 2 offers ${pilotAmps(station, 1)} A`);
    assert.deepEqual(statuses(cs, 2).slice(from), ['Preparing', 'SuspendedEVSE', 'Charging']);
  } finally {
    await seen.stop();
  }
  assert.ok(seen.highestSum <= 10.05, `the pilots offered ${seen.highestSum.toFixed(2)} A together under 10 A`);
  const gun1Start = calls(cs, 'StartTransaction').find((c) => c.payload.connectorId === 1);
  assert.deepEqual(calls(cs, 'StopTransaction').map((c) => c.payload.transactionId),
    [cs.transactions.idOf(gun1Start.payload)], 'only gun 1\'s charge stopped');
  cs.assertHealthy();
});

test('a station limit of 6 A charges no gun: the EV waits in SuspendedEVSE, said once, and charges at 16 A',
  async (t) => {
    const { cs, station } = await startOnlineStation(t);
    await waitForStatus(cs, 2, 'Available');
    const ws = await ConsoleSocket.open(await webPort(station));
    t.after(() => ws.close());
    const token = await ws.login('admin');
    const stationLimit = async (amps) => {
      const [answer] = await ws.request({ type: 'power_management', token, LimitCurrentForCharger: amps },
        ['power_management']);
      assert.equal(answer.success, true, JSON.stringify(answer));
    };
    const said = /\[INFO\] .*station limit 6 A charges no gun: an offer must be above 6\.0 A/;
    const from = station.log.length;
    await stationLimit(6);
    await station.waitForLog(said, { from, timeoutMs: STEP_MS });

    const seen = sampleOffers(station);
    const reports = statuses(cs, 1).length;
    try {
      await station.sim('ev 0 plug');
      await station.sim('ev 0 state C');
      await waitForStatus(cs, 1, 'SuspendedEVSE', reports);
      const quietFrom = station.log.length;
      await holdsFor(async () => {
        if (pilotAmps(station, 0) !== 0) return `gun 1 offers ${pilotAmps(station, 0)} A`;
        if ((await contactorLine(station, 0)) !== 0) return 'gun 1: the contactor closed';
        const sent = statuses(cs, 1).slice(reports);
        if (sent.length !== 2) return `connector 1 reported ${sent.join(', ')}`;
        const lines = station.log.length - quietFrom;
        return lines <= 10 || `${lines} log lines:\n${station.log.slice(quietFrom).join('\n')}`;
      }, 20000, 'the EV waiting at a station limit of 6 A');
      assert.deepEqual(statuses(cs, 1).slice(reports), ['Preparing', 'SuspendedEVSE']);
      assert.deepEqual(seen.duties, [], 'gun 1 never offered');
      assert.equal(station.logMatches(said, from).length, 1, 'said once, by one of the two guns');

      const raised = statuses(cs, 1).length;
      await stationLimit(16);
      await waitForStatus(cs, 1, 'Charging', raised);
      await waitFor(async () => (await contactorLine(station, 0)) === 1, 5000, 'gun 1: the contactor');
      assert.ok(pilotAmps(station, 0) > 6, `gun 1 offers ${pilotAmps(station, 0)} A`);
    } finally {
      await seen.stop();
    }
    assert.ok(seen.highestSum <= 16.05, `the pilots offered ${seen.highestSum.toFixed(2)} A together under 16 A`);
    assert.equal(station.logMatches(/charges no gun/, from).length, 1);
    assert.deepEqual(calls(cs, 'StopTransaction'), [], 'a pause, not a stop');
    cs.assertHealthy();
  });
