// Charging profiles installed as OCPP 1.6 installs them, against the strict
// central system, on the two-gun station with the factory
// MaxChargingProfilesInstalled (2): a ChargePointMaxProfile of 8 A set
// while both guns are idle holds gun 1 from its first offer on; of two
// TxDefaultProfiles for connector 2 the one at another stack level is one
// profile too many ("Rejected") and the one at the same stack level
// replaces the first, and the 8 A limit stays: gun 1's pilot never offers
// more than 8 A (a duty of 133000 ns of 1 ms) over two minutes of charging.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startOnlineStation, waitForStatus, chargeNow } = require('./support/central_system');
const { waitFor, delay, pilotDuty } = require('./support/station');

const DUTY_8A = 133000;
const NO_OFFER = 1000000;
const CHARGE_MS = 120000;

function profile(connectorId, id, stackLevel, purpose, limit) {
  return {
    connectorId,
    csChargingProfiles: {
      chargingProfileId: id, stackLevel, chargingProfilePurpose: purpose, chargingProfileKind: 'Absolute',
      chargingSchedule: { chargingRateUnit: 'A', chargingSchedulePeriod: [{ startPeriod: 0, limit }] },
    },
  };
}

test('a station limit set while idle is never lost to later profiles', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  const client = await cs.waitForClient('CP1');
  await waitForStatus(cs, 2, 'Available');
  const call = (method, params) => client.call(method, params);

  const set = station.log.length;
  assert.deepEqual(await call('SetChargingProfile', profile(0, 1, 0, 'ChargePointMaxProfile', 8)),
    { status: 'Accepted' });
  await station.waitForLog(/station profile limit 8\.0 A/, { from: set, timeoutMs: 2000 });

  // Gun 1's pilot, every 50 ms from the plug on.
  const offers = [];
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const duty = Number(pilotDuty(station, 0));
      if (duty < NO_OFFER) offers.push(duty);
      await delay(50);
    }
  })();
  try {
    await chargeNow(cs, station, 0);
    assert.ok(offers.length > 0 && offers[0] <= DUTY_8A, `the first offer: ${offers[0]} ns`);

    const rules = [
      ['a default for connector 2', profile(2, 2, 0, 'TxDefaultProfile', 16), 'Accepted'],
      ['a third profile, at another stack level', profile(2, 3, 1, 'TxDefaultProfile', 16), 'Rejected'],
      ['the same stack level and purpose, a new id', profile(2, 4, 0, 'TxDefaultProfile', 20), 'Accepted'],
      ['a third profile on connector 1', profile(1, 5, 0, 'TxDefaultProfile', 16), 'Rejected'],
    ];
    for (const [what, params, status] of rules) {
      assert.deepEqual(await call('SetChargingProfile', params), { status }, what);
    }
    const from = offers.length;
    await delay(CHARGE_MS);
    const charged = offers.slice(from);
    assert.ok(charged.length > CHARGE_MS / 200, `${charged.length} samples`);
    const highest = Math.max(...offers);
    assert.ok(highest <= DUTY_8A, `gun 1's pilot offered a duty of ${highest} ns under an 8 A station limit`);
    assert.equal(charged.at(-1), DUTY_8A, 'gun 1 charges at the 8 A it is held to');
  } finally {
    sampling = false;
    await sampler;
  }
  assert.deepEqual(station.logMatches(/station profile limit -1\.0 A/, set), [], 'the station limit is never lost');
  assert.deepEqual(await call('ClearChargingProfile', { chargingProfilePurpose: 'ChargePointMaxProfile' }),
    { status: 'Accepted' });
  await waitFor(() => Number(pilotDuty(station, 0)) > DUTY_8A, 20000, 'gun 1 rising once the limit is cleared');
  cs.assertHealthy();
});
