// Two EVs charging at once on the simulated board share the station's
// current limit, and neither gun offers more than its own connector
// limit: LimitCurrentForCharger 20 A, connector A 8 A, connector B 16 A.
// Gun 1 is held to its 8 A, gun 2 gets the remaining 12 A. The EVs draw
// what the pilot offers (the simulated meters), so the offers climb from
// 6.1 A by 2 A every 15 s up to their share. Under charging profiles from
// the strict central system (a ChargePointMaxProfile of 20 A, a
// TxDefaultProfile of 16 A for every connector) both guns charge at 10 A,
// steadily.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  CentralSystem, startOnlineStation, waitForStatus, chargeNow, statusReports, contactorLine,
} = require('./support/central_system');
const { Station, waitFor, delay, pilotAmps } = require('./support/station');

const IDENTITY = 'CP1';
const CONNECT_MS = 60000;
const STEP_MS = 20000;
const SITE_A = 20;
const LIMIT_A = [8, 16];
const SHARE_A = [8, 12];

function lastStatus(cs, connectorId) {
  const calls = cs.stationCalls().filter((c) => c.action === 'StatusNotification' &&
    c.payload.connectorId === connectorId);
  return calls.length ? calls[calls.length - 1].payload.status : null;
}

// The three phase currents of a gun's meter, in A.
async function meterAmps(station, gun) {
  const answer = await station.sim(`meter ${gun} show`);
  return ['L1', 'L2', 'L3'].map((phase) => Number(answer.match(new RegExp(`${phase}=([0-9.]+)`))[1]));
}

test('two EVs share the station limit within their connector limits', async (t) => {
  const cs = await CentralSystem.start();
  const station = await Station.start({
    config: {
      NetType: 1,
      OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`,
      ChargeId: IDENTITY,
      LimitCurrentForCharger: SITE_A,
      LimitCurrentForConnectorA: LIMIT_A[0],
      LimitCurrentForConnectorB: LIMIT_A[1],
    },
  });
  t.after(async () => {
    await station.stop();
    await cs.close();
  });
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitFor(() => lastStatus(cs, 1) === 'Available' && lastStatus(cs, 2) === 'Available', CONNECT_MS,
    'both connectors Available');

  await station.sim('ev 0 plug');
  await station.sim('ev 1 plug');
  // Each gun offers a current once its EV is awake, before charging.
  await waitFor(() => pilotAmps(station, 0) > 0 && pilotAmps(station, 1) > 0, 2 * STEP_MS,
    'both guns offering');
  assert.ok(pilotAmps(station, 0) <= LIMIT_A[0] + 0.1, `gun 1 offers ${pilotAmps(station, 0)} A`);
  await station.sim('ev 0 state C');
  await station.sim('ev 1 state C');
  await waitFor(() => lastStatus(cs, 1) === 'Charging' && lastStatus(cs, 2) === 'Charging', STEP_MS,
    'both guns Charging');

  // Watch both guns while the offers climb to their shares, from the cycle
  // after both entered Charging (the first Charging cycle starts the offer
  // again at 6.1 A).
  await delay(1000);
  const highest = [0, 0];
  const highestDrawn = [0, 0];
  const deadline = Date.now() + 6 * 15000 + 20000;
  while (Date.now() < deadline) {
    for (const gun of [0, 1]) {
      highest[gun] = Math.max(highest[gun], pilotAmps(station, gun));
      highestDrawn[gun] = Math.max(highestDrawn[gun], ...(await meterAmps(station, gun)));
    }
    assert.ok(highest[0] <= LIMIT_A[0] + 0.1, `gun 1 offered ${highest[0]} A, its connector takes ${LIMIT_A[0]}`);
    assert.ok(highest[1] <= LIMIT_A[1] + 0.1, `gun 2 offered ${highest[1]} A, its connector takes ${LIMIT_A[1]}`);
    assert.ok(pilotAmps(station, 0) + pilotAmps(station, 1) <= SITE_A + 0.2,
      `together ${pilotAmps(station, 0) + pilotAmps(station, 1)} A on a ${SITE_A} A station`);
    if (pilotAmps(station, 0) >= SHARE_A[0] - 0.1 && pilotAmps(station, 1) >= SHARE_A[1] - 0.1) break;
    await delay(200);
  }
  assert.ok(Math.abs(pilotAmps(station, 0) - SHARE_A[0]) < 0.2, `gun 1 settles at ${pilotAmps(station, 0)} A`);
  assert.ok(Math.abs(pilotAmps(station, 1) - SHARE_A[1]) < 0.2, `gun 2 settles at ${pilotAmps(station, 1)} A`);
  await delay(1000);
  const drawn = [await meterAmps(station, 0), await meterAmps(station, 1)];
  for (const gun of [0, 1]) {
    for (const amps of drawn[gun]) assert.ok(amps <= LIMIT_A[gun] + 0.1, `gun ${gun + 1} meter ${amps} A`);
  }
  assert.ok(highestDrawn[0] + highestDrawn[1] <= SITE_A + 0.2, `the EVs drew ${highestDrawn} A at most`);
  assert.ok(station.logMatches(/dual-gun allocation: gun \d target=\d+A, gun \d target=\d+A, applied=\d+A/).length > 0,
    'the split is logged');
  for (const gun of [1, 2]) {
    assert.ok(station.logMatches(new RegExp(`\\[DynamicLoad\\] gun=${gun} `)).length > 0,
      `gun ${gun} charges in basic mode, fitting its offer to what the EV draws`);
  }
  assert.equal(await station.sim('plc 0 show'), 'bytes=0 frames=0 bad=0', 'the link to the PLC boards is not started');

  cs.assertHealthy();
});

function profile(id, purpose, limit) {
  return {
    connectorId: 0,
    csChargingProfiles: {
      chargingProfileId: id, stackLevel: 0, chargingProfilePurpose: purpose, chargingProfileKind: 'Absolute',
      chargingSchedule: { chargingRateUnit: 'A', chargingSchedulePeriod: [{ startPeriod: 0, limit }] },
    },
  };
}

test('a 20 A station profile and a 16 A default profile give both guns 10 A, steadily', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  const client = await cs.waitForClient(IDENTITY);
  await waitForStatus(cs, 2, 'Available');
  assert.deepEqual(await client.call('SetChargingProfile', profile(1, 'ChargePointMaxProfile', SITE_A)),
    { status: 'Accepted' });
  assert.deepEqual(await client.call('SetChargingProfile', profile(2, 'TxDefaultProfile', 16)),
    { status: 'Accepted' });
  await chargeNow(cs, station, 0);
  await chargeNow(cs, station, 1);
  // Each offer climbs from 6.1 A by 2 A every 15 s to its 10 A.
  await waitFor(() => pilotAmps(station, 0) >= 9.5 && pilotAmps(station, 1) >= 9.5, 6 * 15000,
    () => `both guns at 10 A (offers ${pilotAmps(station, 0)} A and ${pilotAmps(station, 1)} A)`);

  const from = [statusReports(cs, 1).length, statusReports(cs, 2).length];
  const lowest = [Infinity, Infinity];
  let highestSum = 0;
  let samples = 0;
  const end = Date.now() + 60000;
  while (Date.now() < end) {
    const offers = [pilotAmps(station, 0), pilotAmps(station, 1)];
    lowest[0] = Math.min(lowest[0], offers[0]);
    lowest[1] = Math.min(lowest[1], offers[1]);
    highestSum = Math.max(highestSum, offers[0] + offers[1]);
    samples += 1;
    await delay(100);
  }
  t.diagnostic(`${samples} samples: lowest offers ${lowest} A, highest sum ${highestSum.toFixed(2)} A`);
  assert.ok(samples > 300, `${samples} samples`);
  assert.ok(lowest[0] >= 9.5 && lowest[1] >= 9.5, `the offers fell to ${lowest} A`);
  assert.ok(highestSum <= SITE_A + 0.05, `the offers added up to ${highestSum.toFixed(2)} A`);
  for (const connectorId of [1, 2]) {
    const sent = statusReports(cs, connectorId).slice(from[connectorId - 1]).map((s) => s.status);
    assert.ok(sent.length <= 1, `connector ${connectorId} reported ${sent.join(', ')} in the minute`);
  }
  assert.equal(await contactorLine(station, 0), 1, 'gun 1 charges on');
  assert.equal(await contactorLine(station, 1), 1, 'gun 2 charges on');
  cs.assertHealthy();
});
