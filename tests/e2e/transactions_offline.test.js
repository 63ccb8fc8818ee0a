// Transactions while the central system is away, against the strict test
// central system: a stop made during a drop, a whole session made offline
// whose station is killed before it could report it, and charges the
// station's own reboot (from its web console) ends while the central system
// is away. Every order step reaches the central system exactly once, in
// order, with the transactionId its StartTransaction answer gave.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  CentralSystem, stopAfter, calls, statuses, heartbeatAfter, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, orderRows, pilotDuty } = require('./support/station');
const { webPort, ConsoleSocket } = require('./support/console');

function transactionCalls(cs) {
  return cs.stationCalls().filter((c) => c.action === 'StartTransaction' || c.action === 'StopTransaction');
}

// Plugs in a free-mode EV and lets it charge at 6 V.
async function chargeEv(station) {
  await station.sim('ev 0 plug');
  await waitFor(() => pilotDuty(station) !== '1000000', STEP_MS, 'the offer');
  await station.sim('ev 0 state C');
  await waitFor(async () => (await station.sim('gpio get 7')) === '1', STEP_MS, 'the contactor');
}

// Waits until the station saw the central system go.
function connectionLost(station, from) {
  return station.waitForLog(/Connection (lost|closed by the central system)/, { from, timeoutMs: STEP_MS });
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
  stopAfter(t, station, cs);
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitFor(() => statuses(cs, 1).includes('Available'), CONNECT_MS, 'Available');
  await chargeEv(station);
  await waitFor(() => statuses(cs, 1).includes('Charging'), STEP_MS, 'Charging');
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
  stopAfter(t, station, cs);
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

// started: the start was reported before the central system went away.
for (const c of [
  { name: 'a charge made offline', transactionId: 703, started: false },
  { name: 'a charge whose start was reported', transactionId: 704, started: true },
]) {
  test(`${c.name}, ended by a reboot while the central system is away, is reported once after it`, async (t) => {
    const cs = await centralSystem();
    cs.handlers.StartTransaction = () => ({ transactionId: c.transactionId, idTagInfo: { status: 'Accepted' } });
    if (!c.started) await cs.close();
    const station = await Station.start({
      config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
    });
    let console = null;
    t.after(async () => {
      try {
        if (console) console.close();
        await station.stop();
      } finally {
        await cs.close();
      }
    });
    if (c.started) {
      await waitFor(() => statuses(cs, 1).includes('Available'), CONNECT_MS, 'Available');
    } else {
      await station.waitForLog(/gun 1 status: Available/, { timeoutMs: CONNECT_MS });
    }
    await chargeEv(station);
    await station.waitForLog(/gun 1 status: Charging/, { timeoutMs: STEP_MS });
    if (c.started) {
      await waitFor(async () => (await orderRows(station.root))[0]?.orderNum === c.transactionId, STEP_MS,
        'the transactionId stored');
      const from = station.log.length;
      await cs.close();
      await connectionLost(station, from);
    }

    // The station's own reboot: the charge is stopped and stored, the reboot recorded.
    console = await ConsoleSocket.open(await webPort(station));
    const token = await console.login('admin');
    const [answer] = await console.request({ type: 'reboot_device', token }, ['reboot_device']);
    assert.equal(answer.success, true);
    const exited = await waitFor(() => station.process.exited, STEP_MS, 'the reboot');
    assert.equal(exited.code, 99, 'the host build ends as a reboot');
    const commands = fs.readFileSync(path.join(station.root, 'var', 'log', 'commands.log'), 'utf8');
    assert.equal(commands.split('\n').filter((line) => line === 'reboot').length, 1);
    assert.equal(await station.sim('gpio get 7'), '0', 'the contactor open before the reboot');
    const [stored] = await orderRows(station.root);
    assert.deepEqual([stored.orderNum, stored.stopReason, stored.payFlag], [c.started ? c.transactionId : 0, 6, 0]);
    assert.notEqual(stored.endTime, '');
    assert.equal(transactionCalls(cs).filter((m) => m.action === 'StopTransaction').length, 0);

    // The harness powers it up again on the same sandbox, the car gone and
    // the central system back.
    await station.sim('ev 0 state B');
    await station.sim('ev 0 unplug');
    await cs.listen();
    const restartedAt = Date.now();
    station.startStation();
    const expected = c.started ? ['StopTransaction'] : ['StartTransaction', 'StopTransaction'];
    await waitFor(() => transactionCalls(cs).filter((m) => m.at >= restartedAt).length >= expected.length,
      CONNECT_MS, `${expected.join(' and ')} after the reboot`);
    const sent = transactionCalls(cs).filter((m) => m.at >= restartedAt);
    assert.deepEqual(sent.map((m) => m.action), expected);
    const boot = calls(cs, 'BootNotification').find((m) => m.at >= restartedAt);
    assert.ok(sent[0].at >= boot.at, 'reported after the log-in');
    if (!c.started) {
      assert.equal(sent[0].payload.timestamp, stored.startTime);
      assert.equal(sent[0].payload.meterStart, stored.meterStartValue);
    }
    const stop = sent.at(-1).payload;
    assert.deepEqual([stop.transactionId, stop.reason, stop.timestamp, stop.meterStop],
      [c.transactionId, 'Reboot', stored.endTime, stored.meterEndValue]);
    await waitFor(async () => (await orderRows(station.root))[0].payFlag === 1, STEP_MS, 'settled');
    await heartbeatAfter(cs, Date.now() + 3000, 'the upload');
    assert.equal(transactionCalls(cs).filter((m) => m.at >= restartedAt).length, expected.length, 'each step once');
    assert.equal(calls(cs, 'StartTransaction').length, 1);
    assert.equal(station.logMatches(/finalized \d+ reboot orders/).length, 0, 'the reboot left nothing open');
    cs.assertHealthy();
  });
}
