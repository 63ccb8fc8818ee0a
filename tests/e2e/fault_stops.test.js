// The other ways a charge must end with the board safe (free mode, the EV
// asking at once): the I/O coprocessor silent or garbled, SIGTERM, an EV
// that never asks for energy. Station.stop() fails a test whose board the
// simulator saw unsafe.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  CentralSystem, startOnlineStation, stopAfter, calls, statusReports, waitForStatus, numberTransactions,
  contactorLine, chargeNow, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, pilotDuty } = require('./support/station');

test('a silent or garbled coprocessor during a charge stops it; its return makes the guns Available', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  numberTransactions(cs, 300);
  await waitForStatus(cs, 2, 'Available');
  for (const mode of ['silent', 'garbage']) {
    const from = [1, 2].map((c) => statusReports(cs, c).length);
    const charging = await chargeNow(cs, station, 0, from[0]);
    const transactionId = cs.transactionIds[1].at(-1);
    const at = Date.now();
    await station.sim(`at32 ${mode}`);
    await waitFor(async () => (await contactorLine(station, 0)) === 0, 5000, `${mode}: the contactor open`);
    const openMs = Date.now() - at;
    assert.ok(openMs <= 1000, `${mode}: the contactor opened ${openMs} ms after the link went`);
    for (const connectorId of [1, 2]) {
      const faulted = await waitForStatus(cs, connectorId, 'Faulted', connectorId === 1 ? charging : from[1]);
      assert.equal(faulted.errorCode, 'InternalError', `${mode}: connector ${connectorId}`);
    }
    await waitFor(() => calls(cs, 'StopTransaction').some((c) => c.payload.transactionId === transactionId),
      STEP_MS, `${mode}: the StopTransaction`);
    assert.ok(station.logMatches(/\[ERR\].*I\/O coprocessor link lost/).length > 0, 'logged at ERR');
    const back = [1, 2].map((c) => statusReports(cs, c).length);
    await station.sim('at32 answer');
    await station.sim('ev 0 unplug');
    for (const connectorId of [1, 2]) await waitForStatus(cs, connectorId, 'Available', back[connectorId - 1]);
  }
  assert.deepEqual(calls(cs, 'StopTransaction').map((c) => c.payload.reason), ['Other', 'Other']);
  cs.assertHealthy();
});

test('SIGTERM during a charge: the board is left safe, the order is reported once at the next start', async (t) => {
  const cs = await CentralSystem.start();
  numberTransactions(cs, 400);
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
  });
  stopAfter(t, station, cs);
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitForStatus(cs, 1, 'Available', 0, CONNECT_MS);
  await chargeNow(cs, station, 0);
  const transactionId = await waitFor(() => cs.transactionIds[1]?.[0], STEP_MS, 'the transaction');

  const exit = await station.process.stop('SIGTERM', 10000);
  assert.deepEqual(exit, { code: 0, signal: null }, station.log.slice(-20).join('\n'));
  assert.equal(await contactorLine(station, 0), 0, 'the contactor output after the exit');
  assert.equal(pilotDuty(station, 0), '1000000', 'the pilot offers nothing after the exit');
  const stop = station.log.findIndex((line) => /Stopping: contactors open, pilots offer nothing/.test(line));
  const closed = station.log.findIndex((line) => /Connection closed|Station stopped/.test(line));
  assert.ok(stop >= 0 && stop < closed, 'the outputs go off before anything else stops');
  assert.equal(calls(cs, 'StopTransaction').length, 0, 'nothing reported while stopping');

  const boots = calls(cs, 'BootNotification').length;
  station.startStation(station.started.program, station.started.env);
  await waitFor(() => calls(cs, 'StopTransaction').length > 0, CONNECT_MS, 'the StopTransaction after the start');
  const [stopped] = calls(cs, 'StopTransaction');
  assert.equal(stopped.payload.transactionId, transactionId);
  assert.equal(stopped.payload.reason, 'Reboot');
  const boot = calls(cs, 'BootNotification')[boots];
  assert.ok(boot && stopped.at >= boot.at, 'reported after the BootNotification');
  assert.equal(calls(cs, 'StopTransaction').filter((c) => c.payload.transactionId === transactionId).length, 1,
    'reported once');
  cs.assertHealthy();
});

test('an EV asking before the offer charges; one that never asks ends its session', async (t) => {
  const { cs, station } = await startOnlineStation(t, { config: { ConnectionTimeOut: 10 } });
  numberTransactions(cs, 500);
  await waitForStatus(cs, 2, 'Available');

  // State C before any offer: the charge starts all the same.
  await chargeNow(cs, station, 0);

  // Gun 2: plugged in, never asking.
  const from = statusReports(cs, 2).length;
  await station.sim('ev 1 plug');
  await waitFor(() => pilotDuty(station, 1) !== '1000000', 2 * STEP_MS, 'the offer on gun 2');
  const offeredAt = Date.now();
  const stop = await waitFor(() => calls(cs, 'StopTransaction').find((c) => c.payload.connectorId === undefined &&
    c.payload.transactionId === cs.transactionIds[2]?.[0]), 2 * STEP_MS, 'the session of gun 2 ended');
  const waited = Date.now() - offeredAt;
  assert.ok(waited >= 9000 && waited <= 15000, `the session ended ${waited} ms after the offer (ConnectionTimeOut 10 s)`);
  assert.equal(stop.payload.reason, 'Other');
  assert.ok(station.logMatches(/gun 2: the EV did not ask for energy within 10 s of the offer/).length === 1);
  await waitForStatus(cs, 2, 'Finishing', from);
  assert.equal(pilotDuty(station, 1), '1000000', 'no offer after the session');
  assert.equal(cs.transactionIds[2].length, 1, 'no new session while the EV stays without asking');
  assert.equal(await contactorLine(station, 0), 1, 'gun 1 charges on');
  cs.assertHealthy();
});
