// OCPP free mode (AuthenticationType 1) against a strict central system
// that answers Authorize only after 4 s: gun 1 keeps its 100 ms cycle while
// the Authorize is in flight, and the session starts once it is accepted.
// One that refuses the predefined idTag is asked once per plug-in, and the
// log stays quiet while the car waits, as it does offline.
// build/gun-cycle-probe is the station with a probe that logs gun 1's
// cycle count on SIGUSR1; the cadence is judged from that counter against
// the probe's own clock.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const {
  CentralSystem, stopAfter, calls, statuses, waitForStatus, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, holdsFor, delay, BIN } = require('./support/station');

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

// The log lines from index `from` on, for a failure's message.
function linesFrom(station, from) {
  return station.log.slice(from).join('\n');
}

const MINUTE_MS = 60000;
const LINES_A_MINUTE = 10;

test('OCPP free mode, the predefined idTag refused: one Authorize per plug-in, the log quiet meanwhile',
  async (t) => {
    const cs = await CentralSystem.start();
    cs.handlers.Authorize = () => ({ idTagInfo: { status: 'Invalid' } });
    const station = await Station.start({
      config: {
        NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY,
        AuthenticationType: 1, OcppFreeModeEnabled: 1,
      },
    });
    stopAfter(t, station, cs);
    await cs.waitForClient(IDENTITY, CONNECT_MS);
    await waitForStatus(cs, 1, 'Available', 0, CONNECT_MS);

    for (const plugIn of [1, 2]) {
      await station.sim('ev 0 plug');
      await waitFor(() => calls(cs, 'Authorize').length === plugIn, STEP_MS, `the Authorize of plug-in ${plugIn}`);
      const quietFrom = station.log.length;
      await holdsFor(() => {
        const authorizes = calls(cs, 'Authorize').length;
        if (authorizes !== plugIn) return `${authorizes} Authorize after plug-in ${plugIn}`;
        const lines = station.log.length - quietFrom;
        return lines <= LINES_A_MINUTE || `${lines} log lines:\n${linesFrom(station, quietFrom)}`;
      }, MINUTE_MS, `plug-in ${plugIn}, the car left plugged`);
      assert.equal(station.logMatches(/free mode: gun 1 the predefined idTag was refused/, quietFrom).length, 1,
        'the refusal logged once');
      assert.equal(calls(cs, 'StartTransaction').length, 0, 'nothing started');
      const unplugAt = statuses(cs, 1).length;
      await station.sim('ev 0 unplug');
      await waitForStatus(cs, 1, 'Available', unplugAt);
    }
    assert.deepEqual(calls(cs, 'Authorize').map((c) => c.payload), [{ idTag: 'actsru' }, { idTag: 'actsru' }]);
    cs.assertHealthy();
  });

test('OCPP free mode offline with a car plugged: the log stays quiet', async (t) => {
  const cs = new CentralSystem();
  await cs.listen(0);
  const port = cs.port;
  await cs.close(); // nothing listens there
  const station = await Station.start({
    config: {
      NetType: 1, OcppURL: `ws://127.0.0.1:${port}/ocpp/`, ChargeId: IDENTITY,
      AuthenticationType: 1, OcppFreeModeEnabled: 1,
    },
  });
  t.after(() => station.stop());
  await station.waitForLog(/Unable to connect to server/, { timeoutMs: CONNECT_MS });
  const from = station.log.length;
  await station.sim('ev 0 plug');
  await station.waitForLog(/gun 1 status: Preparing/, { from, timeoutMs: STEP_MS });
  await holdsFor(() => {
    const lines = station.log.length - from;
    return lines <= LINES_A_MINUTE || `${lines} log lines:\n${linesFrom(station, from)}`;
  }, MINUTE_MS, 'offline, the car plugged');
  assert.equal(station.logMatches(/free mode: gun 1 waits for the central system/, from).length, 1);
  assert.equal(station.logMatches(/Connection attempt/, from).length, 0, 'the failed rounds are not logged again');
});
