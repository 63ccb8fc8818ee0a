// A back office that leaves the upload's messages unanswered, against the
// strict test central system and free-mode charges: a charge made offline
// whose uploaded StartTransaction and StopTransaction each go unanswered
// once, and a charge made while connected whose StartTransaction goes
// unanswered by its gun's attempts and once more by the upload. Each
// message is sent again, the station runs on, every transactionId is
// stopped once and each charge is billed once, with its energy.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { NOREPLY } = require('ocpp-rpc');
const {
  CentralSystem, stopAfter, calls, statuses, chargeNow, unplugUnderLoad, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, orderRows, runningClient } = require('./support/station');

const INTERVAL_S = 5;
const ATTEMPTS = 2;
// The upload's wait after its own unanswered send of a charge whose gun
// spent its attempts: four times the interval from that send, at most.
const UPLOAD_WAIT_MS = 4 * INTERVAL_S * 1000;

// The central system's answer to the CALL with this id: { code, payload, at }, or null.
function answerTo(cs, id) {
  const answer = cs.messages.map((m) => ({ ...m, message: JSON.parse(m.text) }))
    .find((m) => m.outbound && m.message[0] !== 2 && m.message[1] === id);
  return answer ? { code: answer.message[0], payload: answer.message[2], at: answer.at } : null;
}

// The energy register of a gun's meter, in Wh.
async function meterEnergy(station, gun) {
  return Number(/energy=(\d+)/.exec(await station.sim(`meter ${gun} show`))[1]);
}

test('upload messages left unanswered are sent again, the station runs on and each charge is billed once', async (t) => {
  const cs = await CentralSystem.start();
  cs.handlers.BootNotification = () => ({ status: 'Accepted', currentTime: new Date().toISOString(), interval: 2 });
  // The CALLs of each kind left unanswered: a StartTransaction of
  // connector 1 once, of connector 2 three times (two sends of its gun, one
  // of the upload); the first StopTransaction of connector 1's charge.
  const unanswered = { start1: 1, start2: ATTEMPTS + 1, stop1: 1 };
  const startedIds = new Map();  // transactionId -> connectorId
  let next = 300;
  cs.handlers.StartTransaction = (params) => {
    const kind = `start${params.connectorId}`;
    if (unanswered[kind]-- > 0) return NOREPLY;
    const transactionId = next++;
    startedIds.set(transactionId, params.connectorId);
    return { transactionId, idTagInfo: { status: 'Accepted' } };
  };
  cs.handlers.StopTransaction = (params) => {
    if (startedIds.get(params.transactionId) === 1 && unanswered.stop1-- > 0) return NOREPLY;
    return { idTagInfo: { status: 'Accepted' } };
  };
  const station = await Station.start({
    config: {
      NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY,
      TransactionMessageAttempts: ATTEMPTS, TransactionMessageRetryInterval: INTERVAL_S, MeterValueSampleInterval: 900,
    },
    simCommands: ['meter 0 max 16', 'meter 1 max 16'],
  });
  stopAfter(t, station, cs);
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitFor(() => statuses(cs, 1).includes('Available'), CONNECT_MS, 'Available');
  const alive = () => assert.equal(station.process.exited, null, 'the station runs');
  // A condition that fails at once when the station ended.
  const live = (pred) => async () => {
    alive();
    return pred();
  };

  // A charge while the back office is away.
  const from = station.log.length;
  await cs.close();
  await station.waitForLog(/Connection (lost|closed by the central system)/, { from, timeoutMs: STEP_MS });
  await station.sim('ev 0 plug');
  await station.sim('ev 0 state C');
  await waitFor(async () => (await station.sim('gpio get 7')) === '1', 2 * STEP_MS, 'the offline charge');
  const energyAt = await meterEnergy(station, 0);
  await waitFor(async () => (await meterEnergy(station, 0)) >= energyAt + 5, STEP_MS, 'some energy');
  await unplugUnderLoad(station, 0);
  const [offline] = await waitFor(async () => {
    const rows = await orderRows(station.root);
    return rows.length === 1 && rows[0].endTime !== '' ? rows : null;
  }, STEP_MS, 'the offline charge stored with its stop');

  // Back: the upload's StartTransaction goes unanswered, then again.
  await cs.listen();
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  const offlineStarts = () => calls(cs, 'StartTransaction').filter((c) => c.payload.timestamp === offline.startTime);
  const [start1, start1Again] = await waitFor(live(() => (offlineStarts().length >= 2 ? offlineStarts() : null)),
    3 * STEP_MS, 'the offline charge\'s StartTransaction sent again');
  assert.notEqual(start1Again.id, start1.id, 'the upload sends a new CALL');
  assert.ok(start1Again.at - start1.at >= INTERVAL_S * 1000 - 500, `sent again ${start1Again.at - start1.at} ms later`);
  assert.equal(answerTo(cs, start1.id), null, 'the first never answered');
  const offlineId = answerTo(cs, start1Again.id).payload.transactionId;
  const offlineStops = () => calls(cs, 'StopTransaction').filter((c) => c.payload.transactionId === offlineId);
  const [stop1, stop1Again] = await waitFor(live(() => (offlineStops().length >= 2 ? offlineStops() : null)),
    3 * STEP_MS, 'the offline charge\'s StopTransaction sent again');
  assert.notEqual(stop1Again.id, stop1.id);
  assert.ok(stop1Again.at - stop1.at >= INTERVAL_S * 1000 - 500, `sent again ${stop1Again.at - stop1.at} ms later`);
  assert.equal(answerTo(cs, stop1.id), null);
  assert.equal(answerTo(cs, stop1Again.id).code, 3);
  await waitFor(live(async () => (await orderRows(station.root)).every((r) => r.payFlag === 1)), STEP_MS,
    'the offline charge settled');
  alive();
  // The log-in's round over, the session runs: it reports the connectors.
  const relogin = calls(cs, 'BootNotification')[1].at;
  await waitFor(() => calls(cs, 'StatusNotification').some((c) => c.payload.connectorId === 2 && c.at > relogin),
    STEP_MS, 'the session running');

  // A charge while connected on gun 2: its gun's two sends and the
  // upload's first go unanswered; the upload's next is answered.
  await chargeNow(cs, station, 1);
  const liveStarts = () => calls(cs, 'StartTransaction').filter((c) => c.payload.connectorId === 2);
  const dropped = await station.waitForLog(
    /gun 2: StartTransaction (\S+) of the charge .* dropped after 2 attempts/, { timeoutMs: 3 * STEP_MS });
  const starts = await waitFor(live(() => (liveStarts().length >= 4 ? liveStarts() : null)),
    UPLOAD_WAIT_MS + 3 * STEP_MS, 'the live charge\'s StartTransaction answered');
  assert.equal(starts[1].id, starts[0].id, 'the gun sends its CALL again');
  assert.equal(dropped.line.match(/StartTransaction (\S+) of/)[1], starts[0].id);
  assert.ok(starts[2].id !== starts[0].id && starts[3].id !== starts[2].id, 'the upload sends new CALLs');
  for (const c of starts.slice(1)) {
    for (const key of ['connectorId', 'idTag', 'meterStart', 'timestamp']) assert.equal(c.payload[key], starts[0].payload[key]);
  }
  assert.ok(starts[3].at - starts[2].at >= INTERVAL_S * 1000 - 500, `sent again ${starts[3].at - starts[2].at} ms later`);
  assert.deepEqual(starts.slice(0, 3).map((c) => answerTo(cs, c.id)), [null, null, null]);
  const liveId = answerTo(cs, starts[3].id).payload.transactionId;
  assert.equal(await station.sim('gpio get 8'), '1', 'still charging');
  alive();
  await waitFor(() => station.logMatches(new RegExp(`Gun 2 bound transactionId: ${liveId}$`)).length > 0, STEP_MS,
    'the live charge bound');
  await unplugUnderLoad(station, 1);
  await waitFor(() => calls(cs, 'StopTransaction').some((c) => c.payload.transactionId === liveId), STEP_MS,
    'the live charge\'s StopTransaction');
  await waitFor(live(async () => {
    const rows = await orderRows(station.root);
    return rows.length === 2 && rows.every((r) => r.payFlag === 1);
  }), STEP_MS, 'both charges settled');

  // Every id stopped once; each charge billed under its id with its energy.
  const probe = await runningClient(cs, IDENTITY, STEP_MS);
  assert.ok(probe, 'the station answers');
  alive();
  assert.deepEqual([...startedIds.keys()].sort(), [offlineId, liveId].sort(), 'one id per charge');
  const rows = await orderRows(station.root);
  for (const [id, connectorId] of startedIds) {
    const stops = calls(cs, 'StopTransaction').filter((c) => c.payload.transactionId === id);
    const accepted = stops.filter((c) => answerTo(cs, c.id)?.code === 3);
    assert.equal(accepted.length, 1, `transaction ${id} stopped once`);
    const start = calls(cs, 'StartTransaction').find((c) => answerTo(cs, c.id)?.payload?.transactionId === id);
    const row = rows.find((r) => r.orderNum === id);
    assert.ok(row, `an order billed under ${id}`);
    assert.equal(row.gunNum, connectorId);
    assert.equal(start.payload.timestamp, row.startTime);
    assert.equal(start.payload.meterStart, row.meterStartValue);
    assert.equal(accepted[0].payload.meterStop, row.meterEndValue);
    assert.equal(accepted[0].payload.meterStop - start.payload.meterStart, row.chargeWatt, `transaction ${id}: its energy`);
  }
  assert.ok(rows.find((r) => r.orderNum === liveId).chargeWatt > 0, 'the live charge took energy');
  assert.ok(station.logMatches(/\[offline-order-upload\] .*unanswered; sent again in \d+ s/).length >= 3,
    'each unanswered upload message a failed attempt');
  assert.equal(calls(cs, 'BootNotification').length, 2, 'one reconnect, no restart');
  cs.assertHealthy();
});
