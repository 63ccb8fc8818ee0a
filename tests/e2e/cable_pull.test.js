// Cables pulled under load: the EV charging in state C with the contactor
// closed, the cable pulled at a different moment of the station's pilot
// reads each time, on both guns at once. Every pull must open the contactor
// within the simulator's 200 ms unplug watch (Station.stop() fails the test
// on any violation); the worst time from the pilot at 12 V to the
// contactor open, as the simulator measured it, is reported. Each charge
// ends as an unplug does: Finishing, StopTransaction EVDisconnected,
// Available.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startOnlineStation, calls, statuses, CONNECT_MS, STEP_MS } = require('./support/central_system');
const { waitFor, pilotDuty } = require('./support/station');

const PULLS_PER_GUN = 5;
const CONTACTOR_LINE = [7, 8];

function stops(cs) {
  return calls(cs, 'StopTransaction').map((c) => c.payload);
}

async function contactor(station, gun) {
  return Number(await station.sim(`gpio get ${CONTACTOR_LINE[gun]}`));
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// One charge on the gun, ended by pulling the cable `delayMs` after the
// contactor was seen closed.
async function chargeAndPull(cs, station, gun, delayMs) {
  const connectorId = gun + 1;
  const from = statuses(cs, connectorId).length;
  await station.sim(`ev ${gun} plug`);
  await waitFor(() => pilotDuty(station, gun) !== '1000000', STEP_MS, `gun ${gun}: the offer`);
  await station.sim(`ev ${gun} state C`);
  await waitFor(async () => (await contactor(station, gun)) === 1, STEP_MS, `gun ${gun}: the contactor`);
  await waitFor(() => statuses(cs, connectorId).slice(from).includes('Charging'), STEP_MS, `gun ${gun}: Charging`);
  await sleep(delayMs);
  assert.equal(await contactor(station, gun), 1, `gun ${gun}: still charging when the cable is pulled`);
  await station.sim(`ev ${gun} unplug`);
  await waitFor(() => statuses(cs, connectorId).slice(from).includes('Finishing'), STEP_MS, `gun ${gun}: Finishing`);
  assert.equal(await contactor(station, gun), 0);
  await waitFor(() => statuses(cs, connectorId).slice(from).includes('Available'), STEP_MS, `gun ${gun}: Available`);
  assert.deepEqual(statuses(cs, connectorId).slice(from).filter((s) => s === 'Faulted'), [], `gun ${gun}: no fault`);
}

test('cables pulled under load open the contactor within 200 ms, on both guns', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  await waitFor(() => statuses(cs, 2).includes('Available'), CONNECT_MS, 'connector 2 Available');

  // The pulls fall on different moments of the 40 ms pilot reads and of the
  // guns' 100 ms cycles.
  await Promise.all([0, 1].map(async (gun) => {
    for (let pull = 0; pull < PULLS_PER_GUN; pull++) {
      await chargeAndPull(cs, station, gun, 300 + 37 * pull + 13 * gun);
    }
  }));

  assert.equal(await station.sim('safety'), 'violations=0');
  const longest = await station.sim('safety longest');
  const unplug = Number(/(?:^| )unplug=(-?\d+)/.exec(longest)[1]);
  t.diagnostic(`worst time from the pilot at 12 V to the contactor open over ${2 * PULLS_PER_GUN} pulls: ${unplug} ms`);
  assert.ok(unplug >= 0 && unplug <= 200, `the longest unplug with the contactor closed: ${unplug} ms`);

  const stopped = stops(cs);
  assert.equal(stopped.length, 2 * PULLS_PER_GUN);
  assert.ok(stopped.every((s) => s.reason === 'EVDisconnected'), JSON.stringify(stopped.map((s) => s.reason)));
  cs.assertHealthy();
});
