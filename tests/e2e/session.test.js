// The OCPP session against the strict test central system, on one station
// taken step by step through its life: a CALL refused before the log-in is
// accepted, an unanswered, a Pending and an accepted log-in, the clock taken from the answer, the status report of
// both connectors, Heartbeats on the answered interval, the running
// session's routing, and a new log-in after the central system drops the
// connection.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CentralSystem } = require('./support/central_system');
const { Station, waitFor, delay } = require('./support/station');

const IDENTITY = 'CP1';
const CONNECT_MS = 60000; // the station's start-up and first connection attempt

function ofAction(cs, action) {
  return cs.stationCalls().filter((c) => c.action === action);
}

function gap(a, b) {
  return b.at - a.at;
}

test('the OCPP session from log-in to a new log-in after a drop', async (t) => {
  const cs = await CentralSystem.start();
  // First log-in unanswered, the second answered Pending, then Accepted.
  let boots = 0;
  cs.handlers.BootNotification = () => {
    boots += 1;
    if (boots === 1) return new Promise(() => {});
    if (boots === 2) return { status: 'Pending', currentTime: new Date().toISOString(), interval: 2 };
    return { status: 'Accepted', currentTime: '2030-01-02T03:04:05.000Z', interval: 3 };
  };
  const station = await Station.start({
    config: {
      NetType: 1,
      OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`,
      ChargeId: IDENTITY,
      TransactionMessageRetryInterval: 3,
    },
  });
  t.after(async () => {
    await station.stop();
    await cs.close();
  });

  await t.test('a CALL before the log-in is accepted is answered SecurityError', async () => {
    const client = await cs.waitForClient(IDENTITY, CONNECT_MS);
    await waitFor(() => ofAction(cs, 'BootNotification').length >= 1, 10000, 'a BootNotification');
    await assert.rejects(client.call('ClearCache', {}, { callTimeoutMs: 2000 }),
      (error) => error.rpcErrorCode === 'SecurityError');
    await station.waitForLog(/ClearCache \S+ answered SecurityError in session state 2 \(log-in\)/, { timeoutMs: 5000 });
  });

  await t.test('an unanswered log-in is sent again after the retry interval with a new id', async () => {
    await waitFor(() => ofAction(cs, 'BootNotification').length >= 2, 10000, 'a second BootNotification');
    const [b1, b2] = ofAction(cs, 'BootNotification');
    assert.notEqual(b1.id, b2.id);
    assert.ok(Math.abs(gap(b1, b2) - 3000) <= 1000, `BootNotifications ${gap(b1, b2)} ms apart`);
  });

  await t.test('a Pending answer waits for its interval', async () => {
    await waitFor(() => ofAction(cs, 'BootNotification').length >= 3, 10000, 'a third BootNotification');
    const [, b2, b3] = ofAction(cs, 'BootNotification');
    assert.ok(gap(b2, b3) >= 1900 && gap(b2, b3) <= 3000, `BootNotifications ${gap(b2, b3)} ms apart`);
  });

  await t.test('after Accepted: the clock, both connectors, then Heartbeats on the answered interval', async () => {
    await waitFor(() => ofAction(cs, 'Heartbeat').length >= 2, 15000, 'two Heartbeats');
    const calls = cs.stationCalls();
    const accepted = calls.findLastIndex((c) => c.action === 'BootNotification');
    const firstHeartbeat = calls.findIndex((c) => c.action === 'Heartbeat');
    for (const connectorId of [1, 2]) {
      const index = calls.findIndex((c) => c.action === 'StatusNotification' && c.payload.connectorId === connectorId);
      assert.ok(index > accepted && index < firstHeartbeat, `StatusNotification of connector ${connectorId}`);
    }
    for (const s of ofAction(cs, 'StatusNotification')) assert.match(s.payload.timestamp, /^2030-01-02T03:0/);
    const [h1, h2] = ofAction(cs, 'Heartbeat');
    assert.ok(Math.abs(gap(h1, h2) - 3000) <= 1000, `Heartbeats ${gap(h1, h2)} ms apart`);

    const commands = fs.readFileSync(path.join(station.root, 'var', 'log', 'commands.log'), 'utf8');
    assert.match(commands, /hwclock --systohc/);
  });

  await t.test('the running session answers an unknown CALL and drops an answer nobody waits for', async () => {
    const client = await cs.waitForClient(IDENTITY);
    assert.deepEqual(await client.call('DataTransfer', { vendorId: 'com.example' }, { callTimeoutMs: 5000 }),
      { status: 'UnknownVendorId' });
    const from = station.log.length;
    client.sendRaw('[3,"00000000-0000-0000-0000-000000000000",{}]');
    await station.waitForLog(
      /\[remove\] Duplicate messageID not found in list: 00000000-0000-0000-0000-000000000000/,
      { from, timeoutMs: 5000 });
  });

  await t.test('after a drop the station logs in again and sends nothing twice', async () => {
    const boots = ofAction(cs, 'BootNotification').length;
    const reports = ofAction(cs, 'StatusNotification').length;
    await cs.close();
    await delay(500);
    await cs.listen();
    await waitFor(() => ofAction(cs, 'BootNotification').length > boots, CONNECT_MS, 'a new BootNotification');
    await waitFor(() => ofAction(cs, 'StatusNotification').length >= reports + 2, 15000, 'a new status report');
    const ids = cs.stationCalls().map((c) => c.id);
    assert.equal(new Set(ids).size, ids.length, 'every CALL id is sent once');
  });

  cs.assertHealthy();
});
