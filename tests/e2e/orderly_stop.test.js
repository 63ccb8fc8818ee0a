// Orderly stops of a live charge, against the strict test central system
// and the simulated board: a stop request, a Reset and SIGTERM each open
// the contactor without a fault record, and each charge is closed with the
// time and meter reading of the moment its contactor opened. After SIGTERM
// the order is closed and saved then, and the next start reports it with
// them (reason Reboot), however long the station stayed down.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const {
  CentralSystem, stopAfter, calls, numberTransactions, waitForStatus, statusReports, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, delay, orderRows, pilotDuty, runningClient } = require('./support/station');

// The fault file's rows as "gunNum|errorCode|errorDescription".
function faultRows(station) {
  try {
    return execFileSync('sqlite3', [path.join(station.root, 'var', 'ocpp_data', 'error_record.db'),
      'select gunNum, errorCode, errorDescription from Error_Record_Table order by rowid'],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim().split('\n').filter((line) => line !== '');
  } catch {
    return [];  // not created yet
  }
}

function meterEnergy(station) {
  return station.sim('meter 0 show').then((shown) => Number(/energy=(\d+)/.exec(shown)[1]));
}

// A central system whose clock the station takes to the millisecond: the
// BootNotification answer waits for the next whole second and gives it
// (the station keeps whole seconds of currentTime).
async function centralSystem() {
  const cs = await CentralSystem.start();
  numberTransactions(cs, 500);
  cs.handlers.BootNotification = async () => {
    const next = Math.ceil(Date.now() / 1000) * 1000;
    await delay(next - Date.now());
    return { status: 'Accepted', currentTime: new Date(next).toISOString(), interval: 300 };
  };
  return cs;
}

// A live charge on gun 0 (the EV plugged in and drawing, its StartTransaction
// answered and bound to the order) that has drawn some energy; resolves
// with its StartTransaction.
async function charge(cs, station) {
  const from = statusReports(cs, 1).length;
  const starts = calls(cs, 'StartTransaction').length;
  await station.sim('ev 0 plug');
  const start = await waitFor(() => calls(cs, 'StartTransaction')[starts], STEP_MS, 'StartTransaction');
  await waitFor(() => pilotDuty(station) !== '1000000', STEP_MS, 'the offer');
  await station.sim('ev 0 state C');
  await waitFor(async () => (await station.sim('gpio get 7')) === '1', STEP_MS, 'the contactor');
  await waitForStatus(cs, 1, 'Charging', from);
  const id = cs.transactions.idOf(start.payload);
  await waitFor(async () => (await orderRows(station.root)).some((r) => r.orderNum === id), STEP_MS,
    'the transactionId bound to the order');
  const energy = await meterEnergy(station);
  await waitFor(async () => (await meterEnergy(station)) > energy + 5, STEP_MS, 'energy drawn');
  return start;
}

// Resolves with the time (ms) at which the contactor of gun 0 was seen open.
function contactorOpened(station, timeoutMs = STEP_MS) {
  return waitFor(async () => ((await station.sim('gpio get 7')) === '0' ? Date.now() : 0), timeoutMs,
    'the contactor to open');
}

// The StopTransaction carries the moment the contactor opened and the
// meter's reading then: exactly, or (`exact` false: the last reading the
// meter gave the running gun) no more than it and no less than the start.
function assertStopAt(stop, start, openedAt, reading, what, exact = true) {
  const at = Date.parse(stop.payload.timestamp);
  assert.ok(Math.abs(at - openedAt) < 1000,
    `${what}: stopped at ${stop.payload.timestamp}, the contactor opened at ${new Date(openedAt).toISOString()}`);
  if (exact) {
    assert.equal(stop.payload.meterStop, reading, `${what}: the meter's reading at the stop`);
  } else {
    assert.ok(stop.payload.meterStop <= reading && stop.payload.meterStop > start.payload.meterStart,
      `${what}: meterStop ${stop.payload.meterStop}, the meter read ${reading} at the stop`);
  }
}

// A station on that central system with its connector 1 Available, both
// stopped after the test `t`: { cs, station, client }.
async function onlineStation(t) {
  const cs = await centralSystem();
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
    simCommands: ['meter 0 max 16'],
  });
  stopAfter(t, station, cs);
  const client = await runningClient(cs, IDENTITY, CONNECT_MS);
  await waitForStatus(cs, 1, 'Available', 0, CONNECT_MS);
  return { cs, station, client };
}

// The central system's CALL stops the charge: resolves with the
// StopTransaction that follows and when the contactor was seen open.
async function stopBy(cs, station, client, method, params) {
  const stops = calls(cs, 'StopTransaction').length;
  const opened = contactorOpened(station);
  assert.deepEqual(await client.call(method, params), { status: 'Accepted' });
  const openedAt = await opened;
  const stop = await waitFor(() => calls(cs, 'StopTransaction')[stops], STEP_MS, 'StopTransaction');
  return { stop, openedAt };
}

test('a stop request and SIGTERM during a charge: no fault, and the stop is reported with its moment',
  async (t) => {
    const { cs, station, client } = await onlineStation(t);

    // A stop request.
    const first = await charge(cs, station);
    const { stop, openedAt } = await stopBy(cs, station, client, 'RemoteStopTransaction',
      { transactionId: cs.transactions.idOf(first.payload) });
    assert.equal(stop.payload.reason, 'Remote');
    assertStopAt(stop, first, openedAt, await meterEnergy(station), 'the stop request', false);
    await station.sim('ev 0 state B');
    await station.sim('ev 0 unplug');
    await waitForStatus(cs, 1, 'Available', statusReports(cs, 1).length - 1);
    // Longer than the contactor's debounce (800 ms) and a table check.
    await delay(2000);
    assert.deepEqual(faultRows(station), [], 'no fault record after the stop request');

    // SIGTERM.
    const second = await charge(cs, station);
    const stopAt = Date.now();
    const exit = await station.process.stop('SIGTERM', 10000);
    assert.deepEqual(exit, { code: 0, signal: null }, station.log.slice(-30).join('\n'));
    const atStop = await meterEnergy(station);
    assert.equal(calls(cs, 'StopTransaction').length, 1, 'nothing reported at the stop itself');
    assert.deepEqual(faultRows(station), [], 'no fault record after SIGTERM');
    assert.equal(station.logMatches(/\[ERR\]/).length, 0, station.logMatches(/\[ERR\]/).join('\n'));
    const secondId = cs.transactions.idOf(second.payload);
    const closed = (await orderRows(station.root)).find((r) => r.orderNum === secondId);
    assert.equal(closed.meterEndValue, atStop, 'the order was closed with the reading at the stop');
    assert.ok(closed.endTime !== '', 'and its time');

    // Down for a while; the EV goes. Then the next start reports the stop.
    await station.sim('ev 0 state B');
    await station.sim('ev 0 unplug');
    await delay(3000);
    const restartedAt = Date.now();
    station.startStation();
    const reported = await waitFor(() => calls(cs, 'StopTransaction').find((c) => c.at >= restartedAt), CONNECT_MS,
      'the StopTransaction after the restart');
    assert.equal(reported.payload.transactionId, secondId);
    assert.equal(reported.payload.reason, 'Reboot');
    assertStopAt(reported, second, stopAt, atStop, 'SIGTERM');
    await runningClient(cs, IDENTITY, CONNECT_MS);
    assert.equal(calls(cs, 'StopTransaction').length, 2, 'reported once');
    assert.deepEqual(faultRows(station), []);
    cs.assertHealthy();
  });

test('a Reset during a charge: no fault, and the stop carries the moment the contactor opened', async (t) => {
  const { cs, station, client } = await onlineStation(t);
  const start = await charge(cs, station);
  const { stop, openedAt } = await stopBy(cs, station, client, 'Reset', { type: 'Soft' });
  assert.equal(stop.payload.reason, 'SoftReset');
  assert.equal(stop.payload.transactionId, cs.transactions.idOf(start.payload));
  assertStopAt(stop, start, openedAt, await meterEnergy(station), 'the Reset', false);
  const exited = await waitFor(() => station.process.exited, STEP_MS, 'the reboot');
  assert.equal(exited.code, 99);
  assert.deepEqual(faultRows(station), [], 'no fault record after the Reset');
  cs.assertHealthy();
});
