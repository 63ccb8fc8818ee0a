// A RemoteStartTransaction's chargingProfile against the strict test
// central system and the simulated board: a profile the station cannot
// honour refuses the remote start; a TxProfile of 8 A holds the charge the
// remote start opens, sampled every 50 ms from the plug on, and becomes
// the TxProfile of its transaction once the central system gives the id;
// the next charge, without one, climbs past 8 A. The EVs draw what the
// pilot offers, so an offer climbs from 6.1 A by 2 A every 15 s.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  startOnlineStation, numberTransactions, calls, statuses, waitForStatus, chargeNow, STEP_MS,
} = require('./support/central_system');
const { waitFor, delay, pilotAmps } = require('./support/station');

const CHARGE_MS = 60000; // past three 15 s windows of the climb

function profile(purpose, limit, unit = 'A') {
  return {
    chargingProfileId: 5, stackLevel: 0, chargingProfilePurpose: purpose, chargingProfileKind: 'Relative',
    chargingSchedule: { chargingRateUnit: unit, chargingSchedulePeriod: [{ startPeriod: 0, limit }] },
  };
}

// Gun 1's pilot, every 50 ms until stopped: the offers in A.
function samplePilot(station) {
  const sampler = { offers: [], running: true };
  sampler.done = (async () => {
    while (sampler.running) {
      sampler.offers.push(pilotAmps(station, 0));
      await delay(50);
    }
  })();
  sampler.stop = async () => {
    sampler.running = false;
    await sampler.done;
    return sampler.offers;
  };
  return sampler;
}

test('a remote start\'s charging profile holds the charge it starts, and only that one', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  numberTransactions(cs, 300);
  const client = await cs.waitForClient('CP1');
  const call = (method, params) => client.call(method, params, { callTimeoutMs: 15000 });

  await t.test('a profile the station cannot honour refuses the remote start', async () => {
    const refused = [
      ['a TxDefaultProfile', profile('TxDefaultProfile', 8)],
      ['a rate in watts', profile('TxProfile', 8000, 'W')],
      ['a stack level above ChargeProfileMaxStackLevel', { ...profile('TxProfile', 8), stackLevel: 9 }],
    ];
    for (const [what, chargingProfile] of refused) {
      assert.deepEqual(await call('RemoteStartTransaction', { connectorId: 1, idTag: 'TAG1', chargingProfile }),
        { status: 'Rejected' }, what);
    }
    await delay(1000);
    assert.deepEqual(calls(cs, 'Authorize').concat(calls(cs, 'StartTransaction')), [], 'nothing started');
    assert.equal(statuses(cs, 1).at(-1), 'Available');
  });

  await t.test('a TxProfile of 8 A holds the charge from its first offer to its end', async () => {
    const from = statuses(cs, 1).length;
    assert.deepEqual(await call('RemoteStartTransaction',
      { connectorId: 1, idTag: 'TAG1', chargingProfile: profile('TxProfile', 8) }), { status: 'Accepted' });
    await waitForStatus(cs, 1, 'Preparing', from);
    const sampler = samplePilot(station);
    let offers;
    try {
      await station.sim('ev 0 plug');
      await waitFor(() => pilotAmps(station, 0) > 0, 2 * STEP_MS, 'the first offer');
      await station.sim('ev 0 state C');
      await waitForStatus(cs, 1, 'Charging', from);
      const start = await waitFor(() => calls(cs, 'StartTransaction')[0], STEP_MS, 'StartTransaction');
      assert.equal(start.payload.idTag, 'TAG1');
      await station.waitForLog(/\[TxProfile\] gun 1: profile 5 is the TxProfile of transaction 300/,
        { timeoutMs: STEP_MS });
      await delay(CHARGE_MS);
    } finally {
      offers = await sampler.stop();
    }
    const offered = offers.filter((a) => a > 0);
    assert.ok(offered.length > CHARGE_MS / 100, `${offered.length} samples with an offer`);
    assert.ok(Math.max(...offered) <= 8.05, `the pilot offered up to ${Math.max(...offered)} A under 8 A`);
    assert.ok(Math.abs(offered.at(-1) - 8) < 0.05, `the charge goes on at the 8 A it is held to: ${offered.at(-1)} A`);

    await waitFor(async () => (await call('RemoteStopTransaction', { transactionId: 300 })).status === 'Accepted',
      STEP_MS, 'RemoteStopTransaction 300 accepted');
    const stop = await waitFor(() => calls(cs, 'StopTransaction')[0], STEP_MS, 'StopTransaction');
    assert.equal(stop.payload.transactionId, 300);
    await station.waitForLog(/\[TxProfile\] gun 1: profile 5 of transaction 300 goes \(its transaction ended\)/,
      { timeoutMs: STEP_MS });
    await station.sim('ev 0 unplug');
    await waitForStatus(cs, 1, 'Available', from + 1);
  });

  await t.test('the next charge, without a profile, is offered its normal current', async () => {
    await chargeNow(cs, station, 0);
    await waitFor(() => pilotAmps(station, 0) > 8.05, CHARGE_MS, 'an offer above 8 A');
    assert.deepEqual(await call('ClearChargingProfile', { chargingProfilePurpose: 'TxProfile' }),
      { status: 'Unknown' }, 'no TxProfile is held');
  });

  cs.assertHealthy();
});
