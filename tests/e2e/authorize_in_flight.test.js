// OCPP free mode (AuthenticationType 1) against a strict central system
// that answers Authorize only after 4 s: gun 1 keeps its 100 ms cycle while
// the Authorize is in flight, and the session starts once it is accepted.
// build/gun-cycle-probe is the station with a probe that logs gun 1's
// cycle count on SIGUSR1; the cadence is judged from that counter against
// the probe's own clock.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const {
  CentralSystem, stopAfter, calls, waitForStatus, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, delay, BIN } = require('./support/station');

const PROBE = path.join(path.dirname(BIN.station), 'gun-cycle-probe');
const ANSWER_AFTER_MS = 4000;
const CYCLE_MS = 100;

// Gun 1's cycle count and the probe's clock, read inside the station.
async function sampleCycles(station) {
  const from = station.log.length;
  station.signal('SIGUSR1');
  const { line } = await station.waitForLog(/gun-cycle-probe: gun 1 cycles \d+ at \d+ ms/,
    { from, timeoutMs: STEP_MS });
  const [, cycles, ms] = /cycles (\d+) at (\d+) ms/.exec(line);
  return { cycles: Number(cycles), ms: Number(ms) };
}

test('an Authorize answered after 4 s: the gun keeps its cycle and starts once accepted', async (t) => {
  const cs = await CentralSystem.start();
  const station = await Station.start({
    program: PROBE,
    config: {
      NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY,
      AuthenticationType: 1, OcppFreeModeEnabled: 1,
    },
  });
  stopAfter(t, station, cs);
  const samples = [];
  cs.handlers.Authorize = async () => {
    const arrived = Date.now();
    samples.push(await sampleCycles(station));
    await delay(Math.max(0, ANSWER_AFTER_MS - (Date.now() - arrived)));
    samples.push(await sampleCycles(station));
    return { idTagInfo: { status: 'Accepted' } };
  };
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitForStatus(cs, 1, 'Available', 0, CONNECT_MS);

  await station.sim('ev 0 plug');
  await waitForStatus(cs, 1, 'Preparing');
  const start = await waitFor(() => calls(cs, 'StartTransaction')[0], STEP_MS + ANSWER_AFTER_MS,
    'the StartTransaction after the accepted Authorize');
  assert.equal(start.payload.idTag, 'actsru');
  assert.equal(start.payload.connectorId, 1);

  const authorizes = calls(cs, 'Authorize');
  assert.equal(authorizes.length, 1, 'one Authorize');
  assert.deepEqual(authorizes[0].payload, { idTag: 'actsru' });
  assert.ok(start.at >= authorizes[0].at + ANSWER_AFTER_MS, 'the session waited for the answer');

  assert.equal(samples.length, 2);
  const [before, after] = samples;
  const periods = (after.ms - before.ms) / CYCLE_MS;
  const cycles = after.cycles - before.cycles;
  assert.ok(periods >= ANSWER_AFTER_MS / CYCLE_MS / 2, `the samples span the wait (${after.ms - before.ms} ms)`);
  // A cycle that waited for the answer would stop the count for seconds;
  // a loaded machine may delay a few cycles, which the gun then catches up.
  assert.ok(cycles >= Math.floor(periods * 0.75) && cycles <= Math.ceil(periods) + 10,
    `gun 1 ran ${cycles} cycles in ${periods} cycle periods while the Authorize was in flight`);
  cs.assertHealthy();
});
