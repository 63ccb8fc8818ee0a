// Orders left by a power loss, against the strict test central system.
// The charging flow that writes orders comes later, so the orders are
// seeded in Orders.db through the station's own order store
// (build/station-orders) before the station starts: one order open on gun
// 1 (transaction 99, the charge the power loss cut) and one made offline on
// gun 2 (started and stopped without a transactionId).
//
// At start the open order is closed with the reason Reboot; once the
// central system accepts the BootNotification the offline order is
// reported (StartTransaction, then StopTransaction with the transactionId
// the answer gave), then the closed one (StopTransaction "Reboot"), each
// exactly once; a second start on the same sandbox reports nothing. A
// station killed with SIGKILL before a StopTransaction is answered sends,
// after its restart, that StopTransaction again and nothing it already had
// an answer for.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { CentralSystem } = require('./support/central_system');
const { Station, waitFor, orderStep, orderRows } = require('./support/station');

const IDENTITY = 'CP1';
const CONNECT_MS = 60000; // start-up, network and first connection

const OFFLINE_START = '2026-03-10T08:00:00.000Z';
const OFFLINE_END = '2026-03-10T09:00:00.000Z';
const OPEN_START = '2026-03-10T10:00:00.000Z';

async function seed(station) {
  const step = (n, fields) => orderStep(station.root, n, fields);
  const open = { gunNum: 1, cardId: 'CARD-OPEN', startTime: OPEN_START, meterStartValue: 1000 };
  await step(1, open);
  await step(2, { ...open, orderNum: 99 });
  await step(5, { ...open, meterEndValue: 1500, chargeTime: 30, chargeWatt: 500 });
  const offline = { gunNum: 2, cardId: 'CARD-OFFLINE', startTime: OFFLINE_START, meterStartValue: 2000 };
  await step(1, offline);
  await step(3, { ...offline, endTime: OFFLINE_END, meterEndValue: 2600, chargeTime: 60, chargeWatt: 600,
    stopReason: 1 });
}

function transactionCalls(cs) {
  return cs.stationCalls().filter((c) => c.action === 'StartTransaction' || c.action === 'StopTransaction');
}

// Resolves once the station has sent a Heartbeat at or after time `at`.
function heartbeatAfter(cs, at, what) {
  return waitFor(() => cs.stationCalls().find((c) => c.action === 'Heartbeat' && c.at >= at),
    at - Date.now() + 10000, `a Heartbeat after ${what}`);
}

test('orders left by a power loss are closed and reported exactly once', async (t) => {
  const cs = await CentralSystem.start();
  cs.handlers.BootNotification = () => ({ status: 'Accepted', currentTime: new Date().toISOString(), interval: 1 });
  cs.handlers.StartTransaction = () => ({ transactionId: 4711, idTagInfo: { status: 'Accepted' } });
  cs.handlers.StopTransaction = () => ({ idTagInfo: { status: 'Accepted' } });
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
    prepare: seed,
  });
  t.after(async () => {
    await station.stop();
    await cs.close();
  });

  await t.test('the open order is closed with the reason Reboot at start', async () => {
    await station.waitForLog(/\[resume_after_power_loss\] finalized 1 reboot orders on startup/,
      { timeoutMs: CONNECT_MS });
    const open = (await orderRows(station.root)).find((r) => r.cardId === 'CARD-OPEN');
    assert.equal(open.stopReason, 6);
    assert.notEqual(open.endTime, '');
    assert.equal(open.meterEndValue, 1500);
  });

  await t.test('after the log-in the offline order starts and stops, then the closed one stops', async () => {
    await cs.waitForClient(IDENTITY, CONNECT_MS);
    await waitFor(() => transactionCalls(cs).length >= 3, 30000, 'three transaction messages');
    const [start, stopOffline, stopOpen] = transactionCalls(cs);
    const boot = cs.stationCalls().find((c) => c.action === 'BootNotification');
    assert.ok(start.at >= boot.at, 'nothing before the log-in');

    assert.equal(start.action, 'StartTransaction');
    assert.deepEqual(
      { connectorId: start.payload.connectorId, idTag: start.payload.idTag, meterStart: start.payload.meterStart,
        timestamp: start.payload.timestamp },
      { connectorId: 2, idTag: 'CARD-OFFLINE', meterStart: 2000, timestamp: OFFLINE_START });

    assert.equal(stopOffline.action, 'StopTransaction');
    assert.equal(stopOffline.payload.transactionId, 4711);
    assert.equal(stopOffline.payload.meterStop, 2600);
    assert.equal(stopOffline.payload.timestamp, OFFLINE_END);
    assert.equal(stopOffline.payload.reason, 'EVDisconnected');

    assert.equal(stopOpen.action, 'StopTransaction');
    assert.equal(stopOpen.payload.transactionId, 99);
    assert.equal(stopOpen.payload.meterStop, 1500);
    assert.equal(stopOpen.payload.reason, 'Reboot');
  });

  await t.test('both orders are settled and nothing is sent twice', async () => {
    await waitFor(async () => (await orderRows(station.root)).every((r) => r.payFlag === 1), 10000, 'settled orders');
    const stored = await orderRows(station.root);
    assert.deepEqual(stored.map((r) => [r.cardId, r.orderNum, r.payFlag]),
      [['CARD-OPEN', 99, 1], ['CARD-OFFLINE', 4711, 1]]);
    const last = transactionCalls(cs).at(-1);
    await heartbeatAfter(cs, last.at + 3000, 'the uploads');
    assert.equal(transactionCalls(cs).length, 3, transactionCalls(cs).map((c) => c.text).join('\n'));
  });

  await t.test('a second start on the same sandbox reports nothing again', async () => {
    await station.process.stop();
    const before = transactionCalls(cs).length;
    const restartedAt = Date.now();
    station.startStation();
    await waitFor(() => cs.stationCalls().some((c) => c.action === 'BootNotification' && c.at >= restartedAt),
      CONNECT_MS, 'the second log-in');
    await heartbeatAfter(cs, Date.now() + 3000, 'the second log-in');
    assert.equal(transactionCalls(cs).length, before);
    assert.equal(station.logMatches(/finalized \d+ reboot orders/).length, 0);
  });

  cs.assertHealthy();
});

test('killed with SIGKILL in the middle of the uploads: what was answered is not sent again', async (t) => {
  const cs = await CentralSystem.start();
  let station = null;
  let killed = false;
  cs.handlers.BootNotification = () => ({ status: 'Accepted', currentTime: new Date().toISOString(), interval: 1 });
  cs.handlers.StartTransaction = () => ({ transactionId: 4711, idTagInfo: { status: 'Accepted' } });
  // The first StopTransaction is never answered: the power fails first.
  cs.handlers.StopTransaction = () => {
    if (killed) return { idTagInfo: { status: 'Accepted' } };
    killed = true;
    station.signal('SIGKILL');
    return new Promise(() => {});
  };
  station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
    prepare: seed,
  });
  t.after(async () => {
    await station.stop();
    await cs.close();
  });

  const exited = await waitFor(() => station.process.exited, CONNECT_MS, 'the SIGKILL');
  assert.equal(exited.signal, 'SIGKILL');
  // The StartTransaction's answer was in Orders.db before the StopTransaction went out.
  const before = await orderRows(station.root);
  assert.deepEqual(before.map((r) => [r.cardId, r.orderNum, r.stopReason, r.payFlag]),
    [['CARD-OPEN', 99, 6, 0], ['CARD-OFFLINE', 4711, 1, 0]]);

  const restartedAt = Date.now();
  station.startStation();
  await waitFor(async () => (await orderRows(station.root)).every((r) => r.payFlag === 1), CONNECT_MS,
    'both orders settled after the restart');
  const after = transactionCalls(cs).filter((c) => c.at >= restartedAt);
  assert.deepEqual(after.map((c) => [c.action, c.payload.transactionId, c.payload.reason]),
    [['StopTransaction', 4711, 'EVDisconnected'], ['StopTransaction', 99, 'Reboot']]);
  assert.equal(transactionCalls(cs).filter((c) => c.action === 'StartTransaction').length, 1);
  assert.equal(station.logMatches(/finalized \d+ reboot orders/).length, 0, 'nothing left open to close');
  const last = transactionCalls(cs).at(-1);
  await heartbeatAfter(cs, last.at + 3000, 'the uploads');
  assert.equal(transactionCalls(cs).length, 4);
  cs.assertHealthy();
});
