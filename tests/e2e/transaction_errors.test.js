// A central system that fails to process a transaction message
// (CALLERROR InternalError), against the station's free-mode charge: the
// message is sent again after TransactionMessageRetryInterval, the
// charge's MeterValues and StopTransaction wait behind its
// StartTransaction and carry its transactionId; a StartTransaction that
// fails every time is sent TransactionMessageAttempts times, then dropped
// with one ERR line, and its order waits in Orders.db for the upload
// after the next log-in.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { createRPCError } = require('ocpp-rpc');
const {
  CentralSystem, stopAfter, calls, waitForStatus, heartbeatAfter, chargeNow, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, orderRows } = require('./support/station');

const INTERVAL_S = 3;
const SLACK_MS = 1000;

function failure() {
  return createRPCError('InternalError', 'the back office failed for a moment');
}

// A Heartbeat every second tells the tests that time has passed while the
// station could have sent.
async function startStation(t, cs, config) {
  cs.handlers.BootNotification = () => ({ status: 'Accepted', currentTime: new Date().toISOString(), interval: 1 });
  const station = await Station.start({
    config: {
      NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY,
      TransactionMessageRetryInterval: INTERVAL_S,
      MeterValueSampleInterval: 2,
      MeterValuesSampledData: 'Energy.Active.Import.Register',
      ...config,
    },
    simCommands: ['meter 0 max 16'],
  });
  stopAfter(t, station, cs);
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitForStatus(cs, 1, 'Available', 0, CONNECT_MS);
  return station;
}

// The first `count` CALLs of the action, once there are that many.
function waitForCalls(cs, action, count, what) {
  return waitFor(() => {
    const found = calls(cs, action);
    return found.length >= count ? found.slice(0, count) : null;
  }, STEP_MS, what);
}

async function unplugUnderLoad(station) {
  await station.sim('ev 0 unplug');
  await waitFor(async () => (await station.sim('gpio get 7')) === '0', STEP_MS, 'the contactor open');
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

test('a StartTransaction that fails every time is dropped with one ERR line, its order kept for the upload', async (t) => {
  const cs = await CentralSystem.start();
  let failing = true;
  cs.handlers.StartTransaction = () => {
    if (failing) throw failure();
    return { transactionId: 6161, idTagInfo: { status: 'Accepted' } };
  };
  const station = await startStation(t, cs, { TransactionMessageAttempts: 2 });

  await chargeNow(cs, station, 0);
  const [start] = await waitForCalls(cs, 'StartTransaction', 2, 'the StartTransaction twice');
  const dropped = await station.waitForLog(
    /\[ERR\] .*gun 1: StartTransaction (\S+) of the charge idTag=\*\*\* started (\S+) \(no transactionId\) dropped after 2 attempts, with the \d+ CALLs of the charge held behind it; its order waits in Orders.db for the upload after the next log-in$/,
    { timeoutMs: STEP_MS });
  assert.equal(dropped.line.match(/StartTransaction (\S+) of/)[1], start.id);
  assert.equal(dropped.line.match(/ started (\S+) \(/)[1], start.payload.timestamp);

  // The charge goes on unknown to the central system: nothing of it is
  // sent without a transactionId.
  await heartbeatAfter(cs, station.logTime(dropped.index) + 2 * INTERVAL_S * 1000, 'the charge going on');
  await unplugUnderLoad(station);
  await heartbeatAfter(cs, Date.now() + 2 * INTERVAL_S * 1000, 'the stop');
  assert.equal(calls(cs, 'StartTransaction').length, 2, 'sent TransactionMessageAttempts times');
  assert.equal(calls(cs, 'MeterValues').length, 0);
  assert.equal(calls(cs, 'StopTransaction').length, 0);
  assert.equal(station.logMatches(/\[ERR\] .* dropped after/).length, 1, 'one ERR line');
  const [order] = await orderRows(station.root);
  assert.equal(order.orderNum, 0, 'unstarted');
  assert.equal(order.startTime, start.payload.timestamp);
  assert.equal(order.stopReason, 1, 'stopped, EVDisconnected');
  assert.equal(order.payFlag, 0);

  // After the next log-in the upload reports the charge from its order.
  failing = false;
  await cs.close();
  await cs.listen();
  const boot = await waitFor(() => calls(cs, 'BootNotification')[1], CONNECT_MS, 'the next log-in');
  const [, , uploaded] = await waitForCalls(cs, 'StartTransaction', 3, 'the upload\'s StartTransaction');
  assert.ok(uploaded.at >= boot.at);
  assert.equal(uploaded.payload.timestamp, start.payload.timestamp);
  assert.equal(uploaded.payload.idTag, start.payload.idTag);
  const [stop] = await waitForCalls(cs, 'StopTransaction', 1, 'the upload\'s StopTransaction');
  assert.equal(stop.payload.transactionId, 6161);
  await waitFor(async () => (await orderRows(station.root))[0].payFlag === 1, STEP_MS, 'the order settled');
  cs.assertHealthy();
});
