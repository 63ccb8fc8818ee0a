// Transactions while the central system is away, against the strict test
// central system: a stop made during a drop, and a whole session made
// offline whose station is killed before it could report it. Every order
// step reaches the central system exactly once, in order, with the
// transactionId its StartTransaction answer gave.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CentralSystem } = require('./support/central_system');
const { Station, waitFor, orderRows } = require('./support/station');

const IDENTITY = 'CP1';
const CONNECT_MS = 60000;
const STEP_MS = 30000;

function calls(cs, action) {
  return cs.stationCalls().filter((c) => c.action === action);
}

function transactionCalls(cs) {
  return cs.stationCalls().filter((c) => c.action === 'StartTransaction' || c.action === 'StopTransaction');
}

function statuses(cs) {
  return calls(cs, 'StatusNotification').filter((c) => c.payload.connectorId === 1).map((c) => c.payload.status);
}

function duty(station) {
  return fs.readFileSync(path.join(station.root, 'sys', 'class', 'pwm', 'pwmchip3', 'pwm0', 'duty_cycle'), 'utf8').trim();
}

// Plugs in a free-mode EV and lets it charge at 6 V.
async function chargeEv(station) {
  await station.sim('ev 0 plug');
  await waitFor(() => duty(station) !== '1000000', STEP_MS, 'the offer');
  await station.sim('ev 0 state C');
  await waitFor(async () => (await station.sim('gpio get 7')) === '1', STEP_MS, 'the contactor');
}

// Waits until the station saw the central system go.
function connectionLost(station, from) {
  return station.waitForLog(/Connection failed or closed/, { from, timeoutMs: STEP_MS });
}

function centralSystem() {
  return CentralSystem.start().then((cs) => {
    cs.handlers.BootNotification = () => ({ status: 'Accepted', currentTime: new Date().toISOString(), interval: 1 });
    cs.handlers.StopTransaction = () => ({ idTagInfo: { status: 'Accepted' } });
    return cs;
  });
}

// Ends the charge by pulling the cable under load (the EV still in state
// C, the contactor closed): the contactor opens at once.
async function unplugEv(station) {
  assert.equal(await station.sim('gpio get 7'), '1', 'still charging when the cable is pulled');
  await station.sim('ev 0 unplug');
  await waitFor(async () => (await station.sim('gpio get 7')) === '0', STEP_MS, 'the contactor open');
}

test('a stop made while the central system is away reaches it once', async (t) => {
  const cs = await centralSystem();
  cs.handlers.StartTransaction = () => ({ transactionId: 501, idTagInfo: { status: 'Accepted' } });
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
  });
  t.after(async () => {
    try {
      await station.stop();
    } finally {
      await cs.close();
    }
  });
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitFor(() => statuses(cs).includes('Available'), CONNECT_MS, 'Available');
  await chargeEv(station);
  await waitFor(() => statuses(cs).includes('Charging'), STEP_MS, 'Charging');
  assert.equal(calls(cs, 'StartTransaction').length, 1);

  const from = station.log.length;
  await cs.close();
  await connectionLost(station, from);
  await unplugEv(station);
  await station.waitForLog(/\[StopTransaction\] gun 1 queue stop order: .*txId=501/, { from, timeoutMs: STEP_MS });

  await cs.listen();
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  const stop = await waitFor(() => calls(cs, 'StopTransaction')[0], CONNECT_MS, 'the StopTransaction');
  assert.equal(stop.payload.transactionId, 501);
  assert.equal(stop.payload.reason, 'EVDisconnected');
  await waitFor(async () => (await orderRows(station.root)).every((r) => r.payFlag === 1), STEP_MS, 'settled');
  const heartbeats = calls(cs, 'Heartbeat').length;
  await waitFor(() => calls(cs, 'Heartbeat').length >= heartbeats + 3, STEP_MS, 'three more heartbeats');
  assert.equal(calls(cs, 'StopTransaction').length, 1, 'reported once');
  assert.equal(calls(cs, 'StartTransaction').length, 1);
  const rows = await orderRows(station.root);
  assert.deepEqual(rows.map((r) => [r.orderNum, r.cardId, r.stopReason, r.payFlag]), [[501, 'actsru', 1, 1]]);
  cs.assertHealthy();
});

test('a session made offline and killed before it was reported is reported once after the restart', async (t) => {
  const cs = await centralSystem();
  cs.handlers.StartTransaction = () => ({ transactionId: 602, idTagInfo: { status: 'Accepted' } });
  const port = cs.port;
  await cs.close();
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${port}/ocpp/`, ChargeId: IDENTITY },
  });
  t.after(async () => {
    try {
      await station.stop();
    } finally {
      await cs.close();
    }
  });
  await station.waitForLog(/gun 1 status: Available/, { timeoutMs: CONNECT_MS });
  await chargeEv(station);
  await unplugEv(station);
  const stopLine = await station.waitForLog(/postpone reporting reason=1/, { timeoutMs: STEP_MS });
  await waitFor(async () => {
    const rows = await orderRows(station.root);
    return rows.length === 1 && rows[0].stopReason === 1 && rows[0].endTime !== rows[0].startTime;
  }, STEP_MS, 'the stop stored');
  assert.ok(stopLine);
  const [offline] = await orderRows(station.root);
  assert.equal(offline.orderNum, 0);

  await station.process.stop('SIGKILL');
  await cs.listen();
  station.startStation();
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitFor(() => transactionCalls(cs).length >= 2, CONNECT_MS, 'the start and stop');
  const [start, stop] = transactionCalls(cs);
  const boot = calls(cs, 'BootNotification').at(-1);
  assert.ok(start.at >= boot.at, 'reported after the log-in');
  assert.equal(start.action, 'StartTransaction');
  assert.equal(start.payload.idTag, 'actsru');
  assert.equal(start.payload.timestamp, offline.startTime);
  assert.equal(start.payload.meterStart, offline.meterStartValue);
  assert.equal(stop.action, 'StopTransaction');
  assert.equal(stop.payload.transactionId, 602);
  assert.equal(stop.payload.timestamp, offline.endTime);
  assert.equal(stop.payload.meterStop, offline.meterEndValue);
  assert.equal(stop.payload.reason, 'EVDisconnected');
  await waitFor(async () => (await orderRows(station.root)).every((r) => r.payFlag === 1), STEP_MS, 'settled');
  const heartbeats = calls(cs, 'Heartbeat').length;
  await waitFor(() => calls(cs, 'Heartbeat').length >= heartbeats + 3, STEP_MS, 'three more heartbeats');
  assert.equal(transactionCalls(cs).length, 2, 'each step once');
  assert.deepEqual((await orderRows(station.root)).map((r) => [r.orderNum, r.payFlag]), [[602, 1]]);
  cs.assertHealthy();
});
