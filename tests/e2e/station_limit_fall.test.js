// Both guns charging at 16 A (LimitCurrentForCharger 32, no profiles),
// then a ChargePointMaxProfile of 20 A from the strict central system:
// both offers come down to 10 A within a second, neither through no offer,
// neither connector reports SuspendedEVSE, and the two offers together
// never pass the 32 A of before; the offers then stay at 10 A (the
// feedback goes on from there, no new climb from 6.1 A). Then a fall that
// leaves the later starter no offer: its pilot offers nothing in the cycle
// that reports SuspendedEVSE, the first starter comes down at once. Both
// pilots are read every 2 ms from the call on.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  startOnlineStation, chargeNow, statusReports, contactorLine, STEP_MS,
} = require('./support/central_system');
const { Worker } = require('node:worker_threads');
const {
  waitFor, holdsFor, delay, pilotFile, dutyAmps, pilotAmps,
} = require('./support/station');

const BEFORE_A = 32;
const AFTER_A = 20;
const SHARE_A = 10;

function stationProfile(limit) {
  return {
    connectorId: 0,
    csChargingProfiles: {
      chargingProfileId: 1, stackLevel: 0, chargingProfilePurpose: 'ChargePointMaxProfile',
      chargingProfileKind: 'Absolute',
      chargingSchedule: { chargingRateUnit: 'A', chargingSchedulePeriod: [{ startPeriod: 0, limit }] },
    },
  };
}

// Both pilots' offers every 2 ms, read on a thread of their own so that
// the test's own work does not hold the reading back. ready() resolves
// once the thread reads them (a loaded machine may start it late) and
// sets `started`; stop() resolves with the samples: { ms after started,
// offers in A }.
function samplePilots(station) {
  const flags = new SharedArrayBuffer(8);  // [0] stop, [1] sampling
  const view = new Int32Array(flags);
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const fs = require('node:fs');
    const flags = new Int32Array(workerData.flags);
    const samples = [];
    while (Atomics.load(flags, 0) === 0) {
      samples.push({ at: Date.now(), duties: workerData.files.map((f) => fs.readFileSync(f, 'utf8')) });
      Atomics.store(flags, 1, 1);
      Atomics.wait(flags, 0, 0, 2);
    }
    parentPort.postMessage(samples);
  `, { eval: true, workerData: { files: [0, 1].map((gun) => pilotFile(station, gun)), flags } });
  const done = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  const sampler = {
    started: Date.now(),
    async ready() {
      await waitFor(() => Atomics.load(view, 1) === 1, 10000, 'the pilots read on their thread');
      sampler.started = Date.now();
    },
    async stop() {
      Atomics.store(view, 0, 1);
      Atomics.notify(view, 0);
      const samples = await done;
      return samples.map((s) => ({ ms: s.at - sampler.started, offers: s.duties.map(dutyAmps) }));
    },
  };
  return sampler;
}

// Samples both pilots while `during(sampler)` runs, stopping the sampler
// whatever happens: what `during` returned, and the samples.
async function sampleDuring(station, during) {
  const sampler = samplePilots(station);
  let result;
  let samples;
  try {
    await sampler.ready();
    result = await during(sampler);
  } finally {
    samples = await sampler.stop();
  }
  return { result, samples };
}

test('a falling station limit brings both charging guns down to their shares at once, without a pause',
  async (t) => {
    const { cs, station } = await startOnlineStation(t, { config: { LimitCurrentForCharger: BEFORE_A } });
    const client = await cs.waitForClient('CP1');
    await chargeNow(cs, station, 0);
    await chargeNow(cs, station, 1);
    // Each offer climbs from 6.1 A by 2 A every 15 s to its 16 A.
    await waitFor(() => pilotAmps(station, 0) >= 15.9 && pilotAmps(station, 1) >= 15.9, 8 * 15000,
      () => `both guns at 16 A (offers ${pilotAmps(station, 0)} A and ${pilotAmps(station, 1)} A)`);

    const from = [statusReports(cs, 1).length, statusReports(cs, 2).length];
    const { result: answer, samples } = await sampleDuring(station, async (sampler) => {
      const answered = await client.call('SetChargingProfile', stationProfile(AFTER_A));
      await delay(3000 - (Date.now() - sampler.started));
      return answered;
    });
    assert.deepEqual(answer, { status: 'Accepted' });
    const gaps = samples.slice(1).map((s, i) => s.ms - samples[i].ms).sort((a, b) => a - b);
    t.diagnostic(`${samples.length} samples in ${samples.at(-1).ms} ms, ` +
      `${gaps[Math.floor(gaps.length / 2)]} ms apart as a rule, ${gaps.at(-1)} ms at most`);
    assert.ok(samples.length >= samples.at(-1).ms / 10, `${samples.length} samples: not every 10 ms`);
    for (const gun of [0, 1]) {
      const none = samples.find((s) => s.offers[gun] === 0);
      assert.equal(none, undefined, `gun ${gun + 1} offered nothing ${none ? none.ms : 0} ms after the call`);
      const reached = samples.find((s) => s.offers[gun] <= SHARE_A + 0.05);
      assert.ok(reached, `gun ${gun + 1} reached ${SHARE_A} A`);
      assert.ok(reached.ms <= 1000, `gun ${gun + 1} reached ${SHARE_A} A ${reached.ms} ms after the call`);
      const after = samples.filter((s) => s.ms >= reached.ms);
      const lowest = Math.min(...after.map((s) => s.offers[gun]));
      assert.ok(lowest >= SHARE_A - 0.1, `gun ${gun + 1} then fell to ${lowest} A`);
    }
    const highestSum = Math.max(...samples.map((s) => s.offers[0] + s.offers[1]));
    assert.ok(highestSum <= BEFORE_A + 0.05, `together ${highestSum.toFixed(2)} A, above the ${BEFORE_A} A before`);
    const settled = samples.filter((s) => s.ms >= 1000);
    const highestSettled = Math.max(...settled.map((s) => s.offers[0] + s.offers[1]));
    assert.ok(highestSettled <= AFTER_A + 0.05, `together ${highestSettled.toFixed(2)} A a second after the call`);

    // For 20 s more: 10 A each, nothing reported.
    const reported = (connectorId) => statusReports(cs, connectorId).slice(from[connectorId - 1]).map((s) => s.status);
    await holdsFor(() => {
      for (const gun of [0, 1]) {
        if (Math.abs(pilotAmps(station, gun) - SHARE_A) >= 0.1) return `gun ${gun + 1} at ${pilotAmps(station, gun)} A`;
        if (reported(gun + 1).length !== 0) return `connector ${gun + 1} reported ${reported(gun + 1).join(', ')}`;
      }
      return true;
    }, 20000, 'both guns steady at their shares');
    for (const gun of [0, 1]) {
      assert.ok(Math.abs(pilotAmps(station, gun) - SHARE_A) < 0.1, `gun ${gun + 1} at ${pilotAmps(station, gun)} A`);
      assert.equal(await contactorLine(station, gun), 1, `gun ${gun + 1} charges on`);
    }
    for (const connectorId of [1, 2]) {
      const sent = reported(connectorId);
      assert.deepEqual(sent, [], `connector ${connectorId} reported ${sent.join(', ')}`);
    }
    cs.assertHealthy();
  });

// Each gun held to 10 A by its connector limit, then a ChargePointMaxProfile
// of 8 A: too small for two offers, so gun 1 (the first starter) comes
// down to 8 A and gun 2 to none. Gun 2's pilot offers nothing by the time
// its SuspendedEVSE arrives: the same cycle leaves the offer and reports it,
// as gun 1's pilot comes down in its first cycle.
test('a fall that leaves a gun no offer ends its offer in the same cycle as it reports SuspendedEVSE', async (t) => {
  const CONNECTOR_A = 10;
  const FALL_A = 8;
  const { cs, station } = await startOnlineStation(t, {
    config: { LimitCurrentForCharger: BEFORE_A, LimitCurrentForConnectorA: CONNECTOR_A, LimitCurrentForConnectorB: CONNECTOR_A },
  });
  const client = await cs.waitForClient('CP1');
  await chargeNow(cs, station, 0);
  await chargeNow(cs, station, 1);
  await waitFor(() => pilotAmps(station, 0) >= CONNECTOR_A - 0.05 && pilotAmps(station, 1) >= CONNECTOR_A - 0.05,
    4 * 15000, () => `both guns at ${CONNECTOR_A} A (offers ${pilotAmps(station, 0)} A and ${pilotAmps(station, 1)} A)`);
  const sumBefore = pilotAmps(station, 0) + pilotAmps(station, 1);

  // Gun 2's pilot as its SuspendedEVSE arrives, read before the answer goes.
  let pilotAtReport = null;
  cs.handlers.StatusNotification = (params) => {
    if (params.connectorId === 2 && params.status === 'SuspendedEVSE' && pilotAtReport === null) {
      pilotAtReport = pilotAmps(station, 1);
    }
    return {};
  };
  const from = [statusReports(cs, 1).length, statusReports(cs, 2).length];
  const { result: answer, samples } = await sampleDuring(station, async (sampler) => {
    const answered = await client.call('SetChargingProfile', stationProfile(FALL_A));
    await waitFor(() => pilotAtReport !== null, STEP_MS, 'connector 2 SuspendedEVSE');
    await delay(3000 - (Date.now() - sampler.started));
    return answered;
  });
  assert.deepEqual(answer, { status: 'Accepted' });
  assert.ok(samples.length >= samples.at(-1).ms / 10, `${samples.length} samples: not every 10 ms`);
  assert.equal(pilotAtReport, 0, `gun 2's pilot offered ${pilotAtReport} A when its SuspendedEVSE arrived`);
  assert.ok(samples[0].offers.every((a) => a >= CONNECTOR_A - 0.05), `sampled from before the fall: ${samples[0].offers}`);

  const first = samples.findIndex((s) => s.offers[0] <= FALL_A + 0.05);
  const none = samples.findIndex((s) => s.offers[1] === 0);
  assert.ok(first >= 0 && samples[first].ms <= 1000, `gun 1 at ${FALL_A} A ${first >= 0 ? samples[first].ms : '-'} ms after the call`);
  assert.ok(none >= 0 && samples[none].ms <= 1000, `gun 2 at no offer ${none >= 0 ? samples[none].ms : '-'} ms after the call`);
  t.diagnostic(`gun 1 at ${FALL_A} A after ${samples[first].ms} ms, gun 2 at no offer after ${samples[none].ms} ms`);
  const gun1Lowest = Math.min(...samples.slice(first).map((s) => s.offers[0]));
  assert.ok(gun1Lowest >= FALL_A - 0.1, `gun 1 fell to ${gun1Lowest} A`);
  assert.ok(samples.slice(none).every((s) => s.offers[1] === 0), 'gun 2 stays at no offer');
  const highestSum = Math.max(...samples.map((s) => s.offers[0] + s.offers[1]));
  assert.ok(highestSum <= sumBefore + 0.05, `together ${highestSum.toFixed(2)} A, above the ${sumBefore.toFixed(2)} A before`);

  const reported = (connectorId) => statusReports(cs, connectorId).slice(from[connectorId - 1]).map((s) => s.status);
  assert.deepEqual(reported(1), [], 'gun 1 charges on');
  assert.deepEqual(reported(2), ['SuspendedEVSE']);
  // Gun 2's EV still asks: its contactor opens 5 s after the offer ended.
  await waitFor(async () => (await contactorLine(station, 1)) === 0, 10000, 'gun 2: the contactor open');
  assert.equal(await contactorLine(station, 0), 1, 'gun 1 charges on');
  assert.ok(Math.abs(pilotAmps(station, 0) - FALL_A) < 0.1, `gun 1 at ${pilotAmps(station, 0)} A`);
  cs.assertHealthy();
});
