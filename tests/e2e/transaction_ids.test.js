// How the station keeps the transactionIds a back office hands out, against
// the strict test central system and free-mode charges on connector 1:
//   - a back office that numbers from 1 again after its restart, while a
//     charge's stop waits, gets every charge's stop once, under the id
//     that charge got, though a later charge runs the same id;
//   - a negative id (OCPP's are signed 32-bit) binds like any other: the
//     charge's MeterValues and StopTransaction carry it, and the stop is
//     answered once, also across a new log-in.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { createRPCError } = require('ocpp-rpc');
const {
  startStationOn, acceptingCentralSystem, answerTo, calls, chargeNow, unplugUnderLoad, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { waitFor, orderRows } = require('./support/station');

const INTERVAL_S = 5;
const ATTEMPTS = 2;

// Drops the link, runs `meanwhile` (the back office's own restart) and
// takes the station again; resolves once its session runs (connector 1
// reported after the log-in).
async function dropLink(cs, meanwhile = () => {}) {
  const droppedAt = Date.now();
  await cs.close();
  meanwhile();
  await cs.listen();
  const boot = await waitFor(() => calls(cs, 'BootNotification').find((c) => c.at >= droppedAt), CONNECT_MS,
    'the log-in after the drop');
  await waitFor(() => calls(cs, 'StatusNotification').some((c) => c.at > boot.at && c.payload.connectorId === 1),
    STEP_MS, 'the session running after the log-in');
}

// The order of the charge that started at this time, once it has ended.
function endedOrder(station, startTime) {
  return waitFor(async () => (await orderRows(station.root)).find((r) => r.startTime === startTime && r.endTime !== ''),
    STEP_MS, `the charge of ${startTime} stored with its stop`);
}

// The back office restarts while the first charge's stop waits in the
// station, or while that charge runs (its stop is refused after).
for (const c of [
  { when: 'while the first charge\'s stop waits', restartWhileCharging: false },
  { when: 'during the first charge', restartWhileCharging: true },
]) {
  test(`a back office that numbers from 1 again after a restart ${c.when} gets each charge's stop once, under the ` +
    'charge\'s own id', async (t) => {
    const cs = await acceptingCentralSystem();
    let next = 1;
    cs.handlers.StartTransaction = () => ({ transactionId: next++, idTagInfo: { status: 'Accepted' } });
    let refuseStops = false;
    cs.handlers.StopTransaction = () => {
      if (refuseStops) throw createRPCError('InternalError', 'the back office cannot take stops now');
      return { idTagInfo: { status: 'Accepted' } };
    };
    const restart = () => dropLink(cs, () => { next = 1; });
    const station = await startStationOn(t, cs, {
      config: {
        TransactionMessageAttempts: ATTEMPTS, TransactionMessageRetryInterval: INTERVAL_S, MeterValueSampleInterval: 900,
      },
      simCommands: ['meter 0 max 16'],
    });

    // Charge A gets id 1; its stop is refused, the back office restarts.
    await chargeNow(cs, station, 0);
    const [startA] = calls(cs, 'StartTransaction');
    assert.equal(answerTo(cs, startA.id).payload.transactionId, 1);
    await waitFor(() => station.logMatches(/Gun 1 bound transactionId: 1$/).length === 1, STEP_MS, 'A bound to 1');
    if (c.restartWhileCharging) await restart();
    refuseStops = true;
    const unplugA = station.log.length;
    await unplugUnderLoad(station, 0);
    const a = await endedOrder(station, startA.payload.timestamp);
    const stopsOf = (row) => calls(cs, 'StopTransaction').filter((m) => m.payload.timestamp === row.endTime);
    await waitFor(() => stopsOf(a).some((m) => answerTo(cs, m.id)?.code === 4), STEP_MS, 'A\'s stop refused');
    if (!c.restartWhileCharging) await restart();
    await station.waitForLog(/gun 1 status: Available/, { from: unplugA, timeoutMs: STEP_MS });

    // Charge B gets id 1 again and runs while the back office still
    // refuses stops; then it takes them.
    const plugB = station.log.length;
    await chargeNow(cs, station, 0);
    const startB = await waitFor(() => calls(cs, 'StartTransaction').find((m) => m.payload.timestamp !== startA.payload.timestamp &&
      answerTo(cs, m.id)?.code === 3), 2 * STEP_MS, () => `B's StartTransaction taken (${station.logMatches(/StartTransaction .* waits/).length} ` +
      'log lines of a StartTransaction that waits)');
    assert.equal(answerTo(cs, startB.id).payload.transactionId, 1, 'the back office hands out 1 again');
    await station.waitForLog(/Gun 1 bound transactionId: 1$/, { from: plugB, timeoutMs: STEP_MS });
    refuseStops = false;
    await unplugUnderLoad(station, 0);
    const b = await endedOrder(station, startB.payload.timestamp);

    // Each charge's stop taken once, under id 1, with its own end, without
    // another log-in.
    const taken = (row) => stopsOf(row).filter((m) => answerTo(cs, m.id)?.code === 3);
    await waitFor(() => taken(a).length > 0 && taken(b).length > 0, 3 * STEP_MS,
      () => `both stops taken (A: ${stopsOf(a).length} sent, ${taken(a).length} taken; B: ${stopsOf(b).length} sent, ` +
        `${taken(b).length} taken)`);
    const settled = await waitFor(async () => {
      const rows = await orderRows(station.root);
      return rows.length === 2 && rows.every((r) => r.payFlag === 1) ? rows : null;
    }, STEP_MS, 'both orders settled');
    const heartbeats = calls(cs, 'Heartbeat').length;
    await waitFor(() => calls(cs, 'Heartbeat').length >= heartbeats + 3 * INTERVAL_S, 3 * STEP_MS,
      'three retry intervals of heartbeats after the stops');
    for (const [name, row] of [['A', a], ['B', b]]) {
      assert.equal(taken(row).length, 1, `${name}'s stop taken once`);
      const [stop] = taken(row);
      assert.deepEqual([stop.payload.transactionId, stop.payload.meterStop], [1, row.meterEndValue], `${name}'s stop`);
      assert.ok(stopsOf(row).every((m) => m.at <= stop.at), `nothing of ${name} sent after its stop was taken`);
    }
    assert.deepEqual(settled.map((r) => r.orderNum), [1, 1]);
    assert.equal(calls(cs, 'StopTransaction').filter((m) => ![a.endTime, b.endTime].includes(m.payload.timestamp)).length, 0);
    assert.equal(calls(cs, 'StartTransaction').length, 2, 'each charge started once');
    assert.equal(calls(cs, 'BootNotification').length, 2, 'one log-in after the restart only');
    cs.assertHealthy();
  });
}

// end: how the charge ends; a power cut leaves its stop to the upload
// after the restart, with the id Orders.db keeps.
for (const c of [
  { id: -1, end: 'the EV leaves' },
  { id: -2147483648, end: 'a power cut' },
]) {
  test(`transactionId ${c.id} binds: the charge's MeterValues and StopTransaction carry it, and its stop after ` +
    `${c.end} is answered once`, async (t) => {
    const cs = await acceptingCentralSystem();
    cs.handlers.StartTransaction = () => ({ transactionId: c.id, idTagInfo: { status: 'Accepted' } });
    const station = await startStationOn(t, cs, { config: { MeterValueSampleInterval: 2 }, simCommands: ['meter 0 max 16'] });

    await chargeNow(cs, station, 0);
    await waitFor(() => station.logMatches(new RegExp(`Gun 1 bound transactionId: ${c.id}$`)).length === 1, STEP_MS,
      `the charge bound to ${c.id}`);
    const [start] = calls(cs, 'StartTransaction');
    const samples = () => calls(cs, 'MeterValues').filter((m) => m.payload.connectorId === 1 && m.at > answerTo(cs, start.id).at);
    await waitFor(() => samples().length >= 2, STEP_MS, 'two MeterValues of the charge');
    await waitFor(async () => (await orderRows(station.root))[0]?.orderNum !== 0, STEP_MS, 'the id in the order');
    if (c.end === 'a power cut') {
      await station.process.stop('SIGKILL');
      await station.sim('gpio set 7 0');
      await station.sim('ev 0 state B');
      await station.sim('ev 0 unplug');
      station.startStation();
    } else {
      await unplugUnderLoad(station, 0);
    }
    const stop = await waitFor(() => calls(cs, 'StopTransaction')[0], CONNECT_MS, 'the StopTransaction');
    assert.deepEqual([stop.payload.transactionId, stop.payload.reason],
      [c.id, c.end === 'a power cut' ? 'Reboot' : 'EVDisconnected']);
    await waitFor(() => answerTo(cs, stop.id), STEP_MS, 'the stop answered');
    assert.equal(answerTo(cs, stop.id).code, 3);
    await waitFor(async () => (await orderRows(station.root)).every((r) => r.payFlag === 1), STEP_MS, 'the order settled');

    // A new log-in reports nothing again.
    await dropLink(cs);
    const heartbeats = calls(cs, 'Heartbeat').length;
    await waitFor(() => calls(cs, 'Heartbeat').length >= heartbeats + 3, STEP_MS, 'three heartbeats after the log-in');
    assert.deepEqual(calls(cs, 'StopTransaction').map((m) => m.payload.transactionId), [c.id], 'stopped once');
    assert.equal(calls(cs, 'StartTransaction').length, 1);
    const ids = calls(cs, 'MeterValues').filter((m) => m.payload.connectorId === 1 && 'transactionId' in m.payload)
      .map((m) => m.payload.transactionId);
    assert.ok(ids.length >= 2, 'MeterValues with the charge\'s id');
    assert.deepEqual([...new Set(ids)], [c.id], 'every MeterValues of the charge carries its id');
    cs.assertHealthy();
  });
}
