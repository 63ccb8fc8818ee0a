// A gun's charging flow on the simulated board against the strict test
// central system, in free mode (the factory setting): plug in, the wake-up
// switch pulse, the offer for the cable and MaxCurrent, the contactor at
// 6 V, a pause of the EV, the cable pulled while charging; and a lock that
// never reports locked.
// Station.stop() fails a test whose board the simulator saw unsafe.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  startOnlineStation, calls, statusReports, statuses, waitForStatus, STEP_MS,
} = require('./support/central_system');
const { waitFor, delay, pilotDuty } = require('./support/station');

async function gpio(station, line) {
  return Number(await station.sim(`gpio get ${line}`));
}

function startStation(t, simCommands = []) {
  return startOnlineStation(t, { simCommands });
}

test('free mode: plug in, charge, pause and unplug', async (t) => {
  const { cs, station } = await startStation(t);

  // The README's first charge: Preparing while the gun locks, awaits the
  // PLC handshake and wakes the EV; SuspendedEV only once the pilot offers
  // a current the EV at 9 V does not take.
  await t.test('plugging in starts a session that wakes the EV and offers 32 A', async () => {
    let early = null;
    let watching = true;
    const watch = (async () => {
      while (watching && !early) {
        // The reports first: the pilot read after them already shows an
        // offer the station made before it reported.
        const reported = statuses(cs, 1);
        if (pilotDuty(station, 0) === '1000000' && reported.some((s) => s !== 'Available' && s !== 'Preparing')) {
          early = reported;
        }
        await delay(20);
      }
    })();
    try {
      await station.sim('ev 0 plug');
      await waitForStatus(cs, 1, 'Preparing');
      await waitFor(async () => (await gpio(station, 205)) === 1, STEP_MS, 'the wake-up switch on');
      const on = Date.now();
      await waitFor(async () => (await gpio(station, 205)) === 0, STEP_MS, 'the wake-up switch off');
      const pulse = Date.now() - on;
      assert.ok(pulse >= 3000 && pulse <= 6000, `the wake-up switch was on for ${pulse} ms (3.9 s)`);
      assert.deepEqual(statuses(cs, 1), ['Available', 'Preparing'], 'Preparing while the EV is woken');
      await waitFor(() => pilotDuty(station, 0) === '533000', STEP_MS, 'the 32 A offer');
      await waitForStatus(cs, 1, 'SuspendedEV');
    } finally {
      watching = false;
      await watch;
    }
    assert.equal(early, null, `reported ${early} before the pilot offered a current`);
    assert.equal(await gpio(station, 7), 0, 'no contactor before the EV asks');
    assert.equal(pilotDuty(station, 1), '1000000', 'gun 2 offers nothing');
  });

  await t.test('the EV at 6 V gets the contactor and the gun is Charging', async () => {
    await station.sim('ev 0 state C');
    await waitFor(async () => (await gpio(station, 7)) === 1, STEP_MS, 'the contactor');
    await waitForStatus(cs, 1, 'Charging');
  });

  await t.test('the EV back at 9 V is SuspendedEV with the contactor open', async () => {
    const from = statuses(cs, 1).length;
    await station.sim('ev 0 state B');
    await waitForStatus(cs, 1, 'SuspendedEV', from);
    await waitFor(async () => (await gpio(station, 7)) === 0, STEP_MS, 'the contactor open');
  });

  await t.test('the EV at 6 V again charges again', async () => {
    const from = statuses(cs, 1).length;
    await station.sim('ev 0 state C');
    await waitFor(async () => (await gpio(station, 7)) === 1, STEP_MS, 'the contactor');
    await waitForStatus(cs, 1, 'Charging', from);
  });

  await t.test('pulling the cable while charging finishes the session and the gun is Available again', async () => {
    const from = statuses(cs, 1).length;
    assert.equal(await gpio(station, 7), 1, 'still charging');
    await station.sim('ev 0 unplug');
    await waitFor(async () => (await gpio(station, 7)) === 0, STEP_MS, 'the contactor open');
    await waitForStatus(cs, 1, 'Finishing', from);
    await waitForStatus(cs, 1, 'Available', from);
    assert.equal(pilotDuty(station, 0), '1000000', 'no offer');
    assert.deepEqual(statuses(cs, 1),
      ['Available', 'Preparing', 'SuspendedEV', 'Charging', 'SuspendedEV', 'Charging', 'Finishing', 'Available']);
    const stops = calls(cs, 'StopTransaction');
    assert.deepEqual(stops.map((c) => c.payload.reason), ['EVDisconnected']);
    assert.ok(statusReports(cs, 1).every((s) => s.errorCode === 'NoError'));
    assert.deepEqual(statuses(cs, 2), ['Available'], 'gun 2 untouched');
  });

  await t.test('the PLC boards heard nothing: the charge waited for the handshake, then charged in basic mode', async () => {
    for (const gun of [0, 1]) {
      assert.equal(await station.sim(`plc ${gun} show`), 'bytes=0 frames=0 bad=0', `the PLC port of gun ${gun}`);
    }
    assert.equal(station.logMatches(/PLC ISO15118 handshake timeout, fallback to legacy charging flow/).length, 1);
    assert.deepEqual(station.logMatches(/handshake ready, use PLC/), []);
  });

  await t.test('every message passed the schemas', async () => {
    cs.assertHealthy();
  });
});

test('a lock that never reports locked faults the gun and never closes the contactor', async (t) => {
  const { cs, station } = await startStation(t, ['lock 0 stuck0']);
  await station.sim('ev 0 plug');
  await waitForStatus(cs, 1, 'Preparing');
  const faulted = await waitForStatus(cs, 1, 'Faulted');
  assert.equal(faulted.errorCode, 'ConnectorLockFailure');
  assert.equal(await gpio(station, 7), 0, 'the contactor never closed');
  const from = statuses(cs, 1).length;
  await station.sim('lock 0 follow');
  await station.sim('ev 0 unplug');
  await waitForStatus(cs, 1, 'Available', from);
  cs.assertHealthy();
});
