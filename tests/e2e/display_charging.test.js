// The touch display following a charge on the simulated board, with the
// strict test central system: a free-mode charge from plug-in to unplug
// walks the start, charging and session-end pages with the meter's live
// values, and a gun that faults shows the fault page.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startOnlineStation } = require('./support/central_system');
const { waitFor } = require('./support/station');
const { Display } = require('./support/display');

const IDENTITY = 'CP1';
const CONNECT_MS = 60000;
const STEP_MS = 20000;
const CHARGING_PAGES = [6, 7, 28, 37];

function statusOf(cs, connectorId, status, from = 0) {
  return cs.stationCalls()
    .filter((c) => c.action === 'StatusNotification' && c.payload.connectorId === connectorId)
    .slice(from)
    .find((c) => c.payload.status === status);
}

async function startStation(t, simCommands = []) {
  const { cs, station } = await startOnlineStation(t, { identity: IDENTITY, simCommands, timeoutMs: CONNECT_MS });
  const display = new Display(station);
  await display.waitForPage(1);
  return { cs, station, display };
}

test('a free-mode charge on the display', async (t) => {
  const { cs, station, display } = await startStation(t);

  await t.test('plugging in brings the gun to the start page', async () => {
    await station.sim('ev 0 plug');
    await waitFor(() => statusOf(cs, 1, 'Preparing'), STEP_MS, 'connector 1 Preparing');
    await display.waitForPage(5, STEP_MS);
  });

  await t.test('charging shows the charging page with the live values', async () => {
    await station.sim('ev 0 state C');
    await waitFor(() => statusOf(cs, 1, 'Charging'), STEP_MS, 'connector 1 Charging');
    await waitFor(async () => CHARGING_PAGES.includes((await display.refresh()).page), STEP_MS,
      `a charging page (pages so far: ${display.pages.join(', ')})`);
    await display.waitForVar('2410', (v) => v === 'A', 5000);  // the gun letter
    // Phase 1: volts with 2 decimals, amperes with 3; the EV draws once offered.
    const volts = await display.waitForVar('2208', (v) => /^\d+\.\d{2}$/.test(v) && Number(v) > 100, STEP_MS);
    assert.ok(Number(volts) < 300, `L1 ${volts} V`);
    const amperes = await display.waitForVar('2210', (v) => /^\d+\.\d{3}$/.test(v) && Number(v) > 1, STEP_MS);
    assert.ok(Number(amperes) <= 33, `L1 ${amperes} A`);
    // The session's energy in kWh with 3 decimals, from the register at the session's start.
    await display.waitForVar('2200', (v) => /^\d+\.\d{3}$/.test(v) && Number(v) > 0, STEP_MS);
    // Written again with every periodic write while the page stays.
    display.vars = {};
    await display.waitForVar('2210', (v) => /^\d+\.\d{3}$/.test(v), 5000);
  });

  await t.test('pulling the cable while charging shows the session end, then the home page', async () => {
    assert.equal(Number(await station.sim('gpio get 7')), 1, 'still charging');
    await station.sim('ev 0 unplug');
    await waitFor(async () => Number(await station.sim('gpio get 7')) === 0, STEP_MS, 'the contactor open');
    await waitFor(() => statusOf(cs, 1, 'Finishing'), STEP_MS, 'connector 1 Finishing');
    await waitFor(async () => (await display.refresh(), display.pages.includes(8)), STEP_MS,
      `the session-end page (pages so far: ${display.pages.join(', ')})`);
    await display.waitForVar('2730', (v) => /^\d+$/.test(v), 5000);  // charging minutes
    await waitFor(() => statusOf(cs, 1, 'Available', 1), STEP_MS, 'connector 1 Available again');
  });
});

test('a gun that faults shows the fault page', async (t) => {
  const { cs, station, display } = await startStation(t, ['lock 0 stuck0']);
  await station.sim('ev 0 plug');
  await waitFor(() => statusOf(cs, 1, 'Faulted'), STEP_MS, 'connector 1 Faulted');
  await display.waitForPage(10, STEP_MS);
  await station.sim('lock 0 follow');
  await station.sim('ev 0 unplug');
});
