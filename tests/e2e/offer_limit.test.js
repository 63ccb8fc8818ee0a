// Two guns under a 20 A station limit (LimitCurrentForCharger), connector
// limits 32 A: gun 1 charges, its EV drawing 10 A, when gun 2's EV comes.
// Sampled every 50 ms, the pilots never offer more than 20 A together:
// gun 2 offers only what gun 1's share leaves, and gun 1 comes down to its
// share before gun 2's pilot offers it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startOnlineStation, waitForStatus, contactorLine, chargeNow, STEP_MS } = require('./support/central_system');
const { waitFor, delay, pilotAmps } = require('./support/station');

const SITE_A = 20;


test('a second gun starting under the station limit never makes the offers exceed it', async (t) => {
  const { cs, station } = await startOnlineStation(t, {
    config: { LimitCurrentForCharger: SITE_A, LimitCurrentForConnectorA: 32, LimitCurrentForConnectorB: 32 },
    simCommands: ['meter 0 max 10'],
  });
  await waitForStatus(cs, 2, 'Available');
  await chargeNow(cs, station, 0);
  // Gun 1 alone: its offer climbs past what its EV draws.
  await waitFor(() => pilotAmps(station, 0) > 10, 2 * STEP_MS, 'gun 1 offering more than 10 A');

  let highest = 0;
  let samples = 0;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const sum = pilotAmps(station, 0) + pilotAmps(station, 1);
      highest = Math.max(highest, sum);
      samples += 1;
      await delay(50);
    }
  })();
  try {
    await station.sim('ev 1 plug');
    await station.sim('ev 1 state C');
    await waitFor(async () => (await contactorLine(station, 1)) === 1, 2 * STEP_MS, 'gun 2 charging');
    await waitFor(() => pilotAmps(station, 1) >= 6, STEP_MS, 'gun 2 offering');
    await delay(3000);
  } finally {
    sampling = false;
    await sampler;
  }
  t.diagnostic(`${samples} samples, the highest sum of the offers ${highest.toFixed(2)} A`);
  assert.ok(samples > 100, `${samples} samples`);
  assert.ok(highest <= SITE_A + 0.05, `the offers added up to ${highest.toFixed(2)} A on a ${SITE_A} A station`);
  assert.equal(await contactorLine(station, 0), 1, 'gun 1 charges on');
  cs.assertHealthy();
});
