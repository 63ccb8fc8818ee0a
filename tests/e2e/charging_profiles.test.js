// Charging profiles from the strict central system reaching the pilot
// duty of the simulated board, both guns charging: a TxProfile of 10 A
// lowers gun 1's offer at its next cycle; a TxProfile of 0 A suspends the
// charge (SuspendedEVSE) and clearing it lets the charge go on; a
// ChargePointMaxProfile of 20 A holds both guns together at 20 A (the
// station's limit is 64 A, each connector's 32 A). The EVs draw what the pilot offers, so an
// offer climbs from 6.1 A by 2 A every 15 s. Every message passes the
// OCPP 1.6 schemas; the answers' times are the session benchmark's.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startOnlineStation, calls, waitForStatus, statuses, STEP_MS } = require('./support/central_system');
const { waitFor, delay, pilotDuty, pilotAmps } = require('./support/station');

const CLIMB_MS = 40000; // three 15 s windows of the offer's climb, and some


function txProfile(connectorId, transactionId, id, limit) {
  return {
    connectorId,
    csChargingProfiles: {
      chargingProfileId: id, transactionId, stackLevel: 1, chargingProfilePurpose: 'TxProfile',
      chargingProfileKind: 'Relative',
      chargingSchedule: { chargingRateUnit: 'A', chargingSchedulePeriod: [{ startPeriod: 0, limit }] },
    },
  };
}

test('charging profiles set the offered current', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  cs.handlers.StartTransaction = (params) => ({ transactionId: 500 + params.connectorId,
    idTagInfo: { status: 'Accepted' } });
  const client = await cs.waitForClient('CP1');
  const call = (method, params) => client.call(method, params);
  await waitForStatus(cs, 2, 'Available');

  // Before any charge.
  assert.deepEqual(await call('GetCompositeSchedule', { connectorId: 1, duration: 3600 }), { status: 'Rejected' });
  assert.deepEqual(await call('ClearChargingProfile', {}), { status: 'Unknown' }, 'nothing to clear');
  assert.deepEqual(await call('SetChargingProfile', txProfile(1, 501, 1, 10)), { status: 'Rejected' },
    'no transaction runs on connector 1');

  // Both EVs charge from here on; each offer climbs from 6.1 A.
  const from = [statuses(cs, 1).length, statuses(cs, 2).length];
  await station.sim('ev 0 plug');
  await station.sim('ev 1 plug');
  await waitFor(() => pilotAmps(station, 0) > 0 && pilotAmps(station, 1) > 0, 2 * STEP_MS,
    'the offers before charging');
  await station.sim('ev 0 state C');
  await station.sim('ev 1 state C');
  await waitForStatus(cs, 1, 'Charging', from[0]);
  await waitForStatus(cs, 2, 'Charging', from[1]);
  await waitFor(() => calls(cs, 'StartTransaction').length === 2, STEP_MS, 'both StartTransactions');
  await waitFor(() => pilotDuty(station, 0) === '101000' && pilotDuty(station, 1) === '101000', 3000,
    'both offers starting at 6.1 A');

  await t.test('a TxProfile of 10 A lowers the offer', async () => {
    // Each gun climbs on its own 15 s windows: gun 2 may be a window behind.
    await waitFor(() => pilotAmps(station, 0) > 10 && pilotAmps(station, 1) > 10, CLIMB_MS + 15000,
      'both offers above 10 A');
    const before = Number(pilotDuty(station, 0));
    const gun2Before = pilotAmps(station, 1);
    assert.deepEqual(await call('SetChargingProfile', txProfile(1, 501, 2, 10)), { status: 'Accepted' });
    await waitFor(() => Number(pilotDuty(station, 0)) < before, 2000, 'a lower duty');
    assert.equal(pilotDuty(station, 0), '166000', '10 A');
    assert.ok(pilotAmps(station, 1) >= gun2Before, `gun 2 keeps ${pilotAmps(station, 1)} A (had ${gun2Before} A)`);
    assert.deepEqual(await call('SetChargingProfile', { ...txProfile(1, 501, 3, 10), connectorId: 0 }),
      { status: 'Rejected' }, 'a TxProfile for the whole station');
    assert.deepEqual(await call('SetChargingProfile', txProfile(2, 501, 3, 10)), { status: 'Rejected' },
      'connector 2 runs transaction 502');
    assert.deepEqual(await call('ClearChargingProfile', { chargingProfilePurpose: 'TxProfile' }),
      { status: 'Accepted' });
    assert.deepEqual(await call('ClearChargingProfile', { chargingProfilePurpose: 'TxProfile' }),
      { status: 'Unknown' }, 'cleared already');
  });

  await t.test('a period of 0 A suspends the charge; clearing it lets the charge go on', async () => {
    const at = statuses(cs, 1).length;
    assert.deepEqual(await call('SetChargingProfile', txProfile(1, 501, 1, 0)), { status: 'Accepted' });
    await waitFor(() => pilotAmps(station, 0) === 0, 2000, 'no offer');
    await waitForStatus(cs, 1, 'SuspendedEVSE', at, 11000);
    const back = statuses(cs, 1).length;
    assert.deepEqual(await call('ClearChargingProfile', { id: 1 }), { status: 'Accepted' });
    await waitForStatus(cs, 1, 'Charging', back);
    await waitFor(() => pilotAmps(station, 0) > 6, 2000, 'an offer again');
  });

  await t.test('a ChargePointMaxProfile of 20 A holds both guns together', async () => {
    await waitFor(() => pilotAmps(station, 1) > 10, CLIMB_MS, 'gun 2 above 10 A before');
    assert.deepEqual(await call('SetChargingProfile', {
      connectorId: 0,
      csChargingProfiles: {
        chargingProfileId: 10, stackLevel: 0, chargingProfilePurpose: 'ChargePointMaxProfile',
        chargingProfileKind: 'Absolute', validTo: '2099-12-31T23:59:59.000Z',
        chargingSchedule: { chargingRateUnit: 'A', chargingSchedulePeriod: [{ startPeriod: 0, limit: 20 }] },
      },
    }), { status: 'Accepted' });
    await waitFor(() => pilotDuty(station, 1) === '166000', 2000, 'gun 2 held to 10 A');
    for (let i = 0; i < 30; ++i) {
      const offers = [pilotAmps(station, 0), pilotAmps(station, 1)];
      assert.ok(offers[0] <= 10.05 && offers[1] <= 10.05 && offers[0] + offers[1] <= 20.05,
        `${offers} A under a 20 A profile`);
      await delay(100);
    }
    assert.deepEqual(statuses(cs, 1).at(-1), 'Charging');
    assert.deepEqual(statuses(cs, 2).at(-1), 'Charging');
  });

  cs.assertHealthy();
});
