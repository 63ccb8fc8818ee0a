// A central system that fails to process a transaction message
// (CALLERROR InternalError), against the station's free-mode charge: the
// message is sent again after TransactionMessageRetryInterval, the
// charge's MeterValues and StopTransaction wait behind its
// StartTransaction and carry its transactionId; a StartTransaction that
// fails every time is sent TransactionMessageAttempts times, then dropped
// with one WARN line, and its order goes with the upload's rounds while
// the connection stays up.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { createRPCError } = require('ocpp-rpc');
const {
  CentralSystem, startStationOn, calls, heartbeatAfter, chargeNow, unplugUnderLoad, STEP_MS,
} = require('./support/central_system');
const { waitFor, orderRows } = require('./support/station');

const INTERVAL_S = 3;
const SLACK_MS = 1000;

function failure() {
  return createRPCError('InternalError', 'the back office failed for a moment');
}

// A Heartbeat every second tells the tests that time has passed while the
// station could have sent.
function startStation(t, cs, config) {
  cs.handlers.BootNotification = () => ({ status: 'Accepted', currentTime: new Date().toISOString(), interval: 1 });
  return startStationOn(t, cs, {
    config: {
      TransactionMessageRetryInterval: INTERVAL_S,
      MeterValueSampleInterval: 2,
      MeterValuesSampledData: 'Energy.Active.Import.Register',
      ...config,
    },
    simCommands: ['meter 0 max 16'],
  });
}

// The first `count` CALLs of the action, once there are that many.
function waitForCalls(cs, action, count, what) {
  return waitFor(() => {
    const found = calls(cs, action);
    return found.length >= count ? found.slice(0, count) : null;
  }, STEP_MS, what);
}

test('a StartTransaction and a StopTransaction that fail once are sent once more, the charge\'s messages carry its transactionId', async (t) => {
  const cs = await CentralSystem.start();
  const failures = { StartTransaction: 1, StopTransaction: 1 };
  cs.handlers.StartTransaction = () => {
    if (failures.StartTransaction-- > 0) throw failure();
    return { transactionId: 5858, idTagInfo: { status: 'Accepted' } };
  };
  cs.handlers.StopTransaction = () => {
    if (failures.StopTransaction-- > 0) throw failure();
    return {};
  };
  const station = await startStation(t, cs, { TransactionMessageAttempts: 3 });

  await chargeNow(cs, station, 0);
  const [start, startAgain] = await waitForCalls(cs, 'StartTransaction', 2, 'the StartTransaction twice');
  assert.equal(startAgain.id, start.id, 'the same CALL again');
  assert.equal(startAgain.text, start.text, 'byte for byte');
  const startGap = startAgain.at - start.at;
  assert.ok(Math.abs(startGap - INTERVAL_S * 1000) <= SLACK_MS, `StartTransaction sent again after ${startGap} ms`);
  await waitFor(() => calls(cs, 'MeterValues').length >= 3, STEP_MS, 'MeterValues of the charge');

  await unplugUnderLoad(station);
  const [stop, stopAgain] = await waitForCalls(cs, 'StopTransaction', 2, 'the StopTransaction twice');
  assert.equal(stopAgain.id, stop.id);
  assert.equal(stop.payload.transactionId, 5858);
  assert.equal(stop.payload.reason, 'EVDisconnected');
  const stopGap = stopAgain.at - stop.at;
  assert.ok(Math.abs(stopGap - INTERVAL_S * 1000) <= SLACK_MS, `StopTransaction sent again after ${stopGap} ms`);
  await waitFor(async () => (await orderRows(station.root)).some((r) => r.payFlag === 1), STEP_MS, 'the order settled');

  // Longer than a third send would wait: none comes.
  await heartbeatAfter(cs, stopAgain.at + 2 * INTERVAL_S * 1000 + SLACK_MS, 'a third send\'s time');
  assert.equal(calls(cs, 'StartTransaction').length, 2);
  assert.equal(calls(cs, 'StopTransaction').length, 2);
  const values = calls(cs, 'MeterValues');
  for (const v of values) {
    assert.equal(v.payload.transactionId, 5858, `every MeterValues of the charge carries its id: ${v.text}`);
    assert.ok(v.at >= startAgain.at, 'none before the StartTransaction was answered');
    assert.ok(v.at <= stop.at, 'none after the StopTransaction');
  }
  const rows = await orderRows(station.root);
  assert.deepEqual(rows.map((r) => [r.orderNum, r.payFlag]), [[5858, 1]]);
  assert.equal(station.logMatches(/\[ERR\] .* dropped after/).length, 0);
  cs.assertHealthy();
});

// The connection stays up all along: the order of the dropped start goes
// with the upload, its attempts spent (twice the retry interval after the
// gun's last send, here its drop, then twice the last wait while refused), its stop made meanwhile goes
// once it gets its transactionId, and a charge of the other gun goes its
// own way in between.
test('a StartTransaction that fails every time is dropped with one WARN line and reported by the upload while connected', async (t) => {
  const cs = await CentralSystem.start();
  let failing = true;
  cs.handlers.StartTransaction = (params) => {
    if (params.connectorId === 2) return { transactionId: 7001, idTagInfo: { status: 'Accepted' } };
    if (failing) throw failure();
    return { transactionId: 6161, idTagInfo: { status: 'Accepted' } };
  };
  const station = await startStation(t, cs, { TransactionMessageAttempts: 2 });

  await chargeNow(cs, station, 0);
  const [start] = await waitForCalls(cs, 'StartTransaction', 2, 'the StartTransaction twice');
  const dropped = await station.waitForLog(
    /\[WARN\] .*gun 1: StartTransaction (\S+) of the charge idTag=\*\*\* started (\S+) \(no transactionId\) dropped after 2 attempts, with the \d+ CALLs of the charge held behind it; its order waits in Orders.db for the upload$/,
    { timeoutMs: STEP_MS });
  assert.equal(dropped.line.match(/StartTransaction (\S+) of/)[1], start.id);
  assert.equal(dropped.line.match(/ started (\S+) \(/)[1], start.payload.timestamp);
  const droppedAt = station.logTime(dropped.index);

  // The first round: refused. The charge goes on unknown to the central
  // system: nothing of it is sent without a transactionId.
  const [, , round1] = await waitForCalls(cs, 'StartTransaction', 3, 'the first round');
  const firstWait = round1.at - droppedAt;
  assert.ok(Math.abs(firstWait - 2 * INTERVAL_S * 1000) <= SLACK_MS, `first send ${firstWait} ms after the drop`);
  assert.notEqual(round1.id, start.id, 'a new CALL');
  for (const key of ['connectorId', 'idTag', 'meterStart', 'timestamp']) assert.equal(round1.payload[key], start.payload[key]);
  await station.waitForLog(/\[WARN\] .*refused by the central system; sent again in \d+ s/,
    { timeoutMs: STEP_MS });
  await unplugUnderLoad(station);
  await station.waitForLog(/\[INFO\] .*gun 1 transactionId is not ready yet, stop snapshot saved locally, postpone/,
    { timeoutMs: STEP_MS });
  failing = false;

  // Meanwhile gun 2 charges as always.
  await chargeNow(cs, station, 1);
  await waitFor(() => calls(cs, 'MeterValues').some((v) => v.payload.transactionId === 7001), STEP_MS,
    'gun 2\'s MeterValues');

  // The next send waits twice the last wait; accepted, the stop goes with
  // it.
  const round2 = await waitFor(() => calls(cs, 'StartTransaction').filter((c) => c.payload.connectorId === 1)[3],
    STEP_MS + 4 * INTERVAL_S * 1000, 'the next send');
  const secondWait = round2.at - round1.at;
  assert.ok(Math.abs(secondWait - 4 * INTERVAL_S * 1000) <= 2 * SLACK_MS, `next send ${secondWait} ms after the first`);
  const [stop] = await waitForCalls(cs, 'StopTransaction', 1, 'the upload\'s StopTransaction');
  assert.equal(stop.payload.transactionId, 6161);
  assert.equal(stop.payload.reason, 'EVDisconnected');
  assert.ok(stop.at - round2.at <= 2 * SLACK_MS, 'in the same round');
  await waitFor(async () => (await orderRows(station.root)).some((r) => r.orderNum === 6161 && r.payFlag === 1),
    STEP_MS, 'the order settled');

  await heartbeatAfter(cs, stop.at + 4 * 3 * INTERVAL_S * 1000, 'longer than the next round would wait');
  const gun1 = (c) => c.payload.connectorId === 1 || c.payload.transactionId === 6161;
  assert.equal(calls(cs, 'StartTransaction').filter(gun1).length, 4, 'two attempts, two rounds');
  assert.equal(calls(cs, 'StopTransaction').filter(gun1).length, 1);
  assert.equal(calls(cs, 'MeterValues').filter((v) => v.payload.connectorId === 1).length, 0);
  assert.equal(calls(cs, 'BootNotification').length, 1, 'the connection stayed up');
  assert.equal(station.logMatches(/\[ERR\] /).length, 0, 'no error');
  assert.equal(station.logMatches(/refused by the central system/).length, 1);
  cs.assertHealthy();
});
