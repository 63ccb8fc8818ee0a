// A back office that fails for a minute, or answers late, while the
// connection stays up, against the strict test central system and the
// station's free-mode charge: the charge still reaches it once, with one
// transactionId for its start, its MeterValues and its stop.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { createRPCError } = require('ocpp-rpc');
const {
  CentralSystem, startStationOn, calls, heartbeatAfter, chargeNow, unplugUnderLoad, STEP_MS,
} = require('./support/central_system');
const { waitFor, orderRows } = require('./support/station');

const SLACK_MS = 1500;

// A Heartbeat every second tells the tests that time has passed while the
// station could have sent.
function startStation(t, cs, config) {
  cs.handlers.BootNotification = () => ({ status: 'Accepted', currentTime: new Date().toISOString(), interval: 1 });
  return startStationOn(t, cs, {
    config: { MeterValuesSampledData: 'Energy.Active.Import.Register', ...config },
    simCommands: ['meter 0 max 16'],
  });
}

// A station whose first StartTransaction (a free-mode charge on gun 1) the
// central system answers with 5555 after `lateMs`, sent once and retried
// after `intervalS`; any StartTransaction after it gets 1001 at once.
async function chargeAnsweredLate(t, cs, intervalS, lateMs) {
  let next = 5555;
  cs.handlers.StartTransaction = () => {
    const transactionId = next;
    next = 1001;  // a StartTransaction sent again gets another id
    return new Promise((resolve) => {
      setTimeout(() => resolve({ transactionId, idTagInfo: { status: 'Accepted' } }), transactionId === 5555 ? lateMs : 0);
    });
  };
  const station = await startStation(t, cs, {
    TransactionMessageAttempts: 1, TransactionMessageRetryInterval: intervalS, MeterValueSampleInterval: 2,
  });
  await chargeNow(cs, station, 0);
  return station;
}

// The central system's answer to the CALL with this id: { code, at }, or null.
function answerTo(cs, id) {
  const answer = cs.messages.find((m) => m.outbound && JSON.parse(m.text)[1] === id && JSON.parse(m.text)[0] !== 2);
  return answer ? { code: JSON.parse(answer.text)[0], at: answer.at } : null;
}

test('with the factory retries, a charge whose StartTransaction fails twice reaches the back office while connected', async (t) => {
  const cs = await CentralSystem.start();
  let failures = 2;
  cs.handlers.StartTransaction = () => {
    if (failures-- > 0) throw createRPCError('InternalError', 'the back office is down for a minute');
    return { transactionId: 4242, idTagInfo: { status: 'Accepted' } };
  };
  // TransactionMessageAttempts 2 and TransactionMessageRetryInterval 30 as the station comes.
  const station = await startStation(t, cs, { MeterValueSampleInterval: 10 });

  await chargeNow(cs, station, 0);
  const dropped = await station.waitForLog(
    /gun 1: StartTransaction (\S+) of the charge .* dropped after 2 attempts/, { timeoutMs: 60000 + STEP_MS });
  const droppedAt = station.logTime(dropped.index);
  const [first] = calls(cs, 'StartTransaction');
  const accepted = await waitFor(() => calls(cs, 'StartTransaction')[2], 3 * 60000 - (Date.now() - droppedAt),
    'the charge\'s StartTransaction within 3 minutes of the drop');
  for (const key of ['connectorId', 'idTag', 'meterStart', 'timestamp']) {
    assert.equal(accepted.payload[key], first.payload[key], key);
  }
  assert.ok(accepted.at - droppedAt >= 30000 - SLACK_MS, `the upload's send ${accepted.at - droppedAt} ms after the drop`);

  // The running charge is bound: its MeterValues and its stop carry the id.
  await waitFor(() => calls(cs, 'MeterValues').some((v) => v.payload.transactionId === 4242), 2 * STEP_MS,
    'MeterValues of the bound charge');
  await unplugUnderLoad(station);
  const stop = await waitFor(() => calls(cs, 'StopTransaction')[0], STEP_MS, 'the StopTransaction');
  assert.equal(stop.payload.transactionId, 4242);
  await waitFor(async () => (await orderRows(station.root)).some((r) => r.orderNum === 4242 && r.payFlag === 1),
    STEP_MS, 'the order settled');

  await heartbeatAfter(cs, stop.at + 5000, 'the stop');
  const starts = calls(cs, 'StartTransaction');
  assert.equal(starts.length, 3, 'two refused, one accepted');
  assert.deepEqual(starts.map((c) => answerTo(cs, c.id).code), [4, 4, 3], 'one accepted');
  assert.equal(calls(cs, 'StopTransaction').length, 1);
  for (const v of calls(cs, 'MeterValues')) assert.equal(v.payload.transactionId, 4242, v.text);
  assert.equal(calls(cs, 'BootNotification').length, 1, 'the connection stayed up');
  assert.equal(cs.clients.length, 1);
  cs.assertHealthy();
});

test('a StartTransaction answered after the station dropped it binds the running charge, and no other is sent', async (t) => {
  const cs = await CentralSystem.start();
  const INTERVAL_S = 3;
  const LATE_MS = INTERVAL_S * 1000 + 1500;  // 1.5 s after the drop, before the upload sends it again
  const station = await chargeAnsweredLate(t, cs, INTERVAL_S, LATE_MS);
  const dropped = await station.waitForLog(/gun 1: StartTransaction (\S+) of the charge .* dropped after 1 attempts/,
    { timeoutMs: STEP_MS });
  const [start] = calls(cs, 'StartTransaction');
  assert.equal(dropped.line.match(/StartTransaction (\S+) of/)[1], start.id);
  const taken = await station.waitForLog(
    new RegExp(`\\[INFO\\] .*gun 1: StartTransaction ${start.id} of the charge .* answered after it was dropped: the answer is taken`),
    { from: dropped.index, timeoutMs: STEP_MS });
  assert.ok(answerTo(cs, start.id).at > station.logTime(dropped.index), 'answered after the drop');

  await waitFor(() => calls(cs, 'MeterValues').filter((v) => v.payload.transactionId === 5555).length >= 2,
    STEP_MS, 'MeterValues of the bound charge');
  // Past the time the upload would have sent it (the interval after the drop).
  await heartbeatAfter(cs, station.logTime(dropped.index) + 4 * INTERVAL_S * 1000, 'the upload\'s first round');
  await unplugUnderLoad(station);
  const stop = await waitFor(() => calls(cs, 'StopTransaction')[0], STEP_MS, 'the StopTransaction');
  assert.equal(stop.payload.transactionId, 5555);
  await waitFor(async () => (await orderRows(station.root)).some((r) => r.orderNum === 5555 && r.payFlag === 1),
    STEP_MS, 'the order settled');

  await heartbeatAfter(cs, stop.at + 2 * INTERVAL_S * 1000, 'the stop');
  assert.equal(calls(cs, 'StartTransaction').length, 1, 'no further StartTransaction');
  assert.equal(calls(cs, 'StopTransaction').length, 1);
  for (const v of calls(cs, 'MeterValues')) assert.equal(v.payload.transactionId, 5555, v.text);
  assert.equal(station.logMatches(/answered after it was dropped/).length, 1);
  assert.ok(taken.index > dropped.index);
  const rows = await orderRows(station.root);
  assert.deepEqual(rows.map((r) => [r.orderNum, r.payFlag]), [[5555, 1]]);
  cs.assertHealthy();
});

// The central system answers the dropped StartTransaction after the upload
// sent the charge's StartTransaction again and got an id for it: the charge
// keeps the id it got first; the other is closed at once with a
// StopTransaction of no energy. Each id gets one StopTransaction and the
// charge's energy is billed under one of them only.
test('an id handed out after the charge was bound is closed with a StopTransaction of no energy', async (t) => {
  const cs = await CentralSystem.start();
  const INTERVAL_S = 3;
  const LATE_MS = INTERVAL_S * 1000 + 5000;  // 5 s after the drop: after the upload's answer
  const station = await chargeAnsweredLate(t, cs, INTERVAL_S, LATE_MS);
  const dropped = await station.waitForLog(/gun 1: StartTransaction (\S+) of the charge .* dropped after 1 attempts/,
    { timeoutMs: STEP_MS });
  const [start, again] = await waitFor(() => {
    const starts = calls(cs, 'StartTransaction');
    return starts.length === 2 && answerTo(cs, starts[0].id) && answerTo(cs, starts[1].id) ? starts : null;
  }, STEP_MS, 'both StartTransactions answered');
  assert.ok(answerTo(cs, again.id).at < answerTo(cs, start.id).at, 'the late answer after the upload\'s');
  const closing = await waitFor(() => calls(cs, 'StopTransaction')[0], STEP_MS, 'the extra id closed');
  const extraLine = /\[WARN\] .*gun 1: transactionId 5555 for the charge .*, which has transactionId 1001 already: closed with a StopTransaction of no energy/;
  const warned = await station.waitForLog(extraLine, { timeoutMs: STEP_MS });
  assert.ok(warned.index > dropped.index);
  assert.equal(closing.payload.transactionId, 5555);
  assert.equal(closing.payload.meterStop, start.payload.meterStart);
  assert.equal(closing.payload.timestamp, start.payload.timestamp);
  assert.equal(closing.payload.reason, 'Other');
  assert.equal(answerTo(cs, closing.id).code, 3);

  await waitFor(() => calls(cs, 'MeterValues').filter((v) => v.payload.transactionId === 1001).length >= 2,
    STEP_MS, 'MeterValues of the bound charge');
  await unplugUnderLoad(station);
  const stop = await waitFor(() => calls(cs, 'StopTransaction')[1], STEP_MS, 'the charge\'s StopTransaction');
  assert.equal(stop.payload.transactionId, 1001);
  assert.ok(stop.payload.meterStop > start.payload.meterStart, 'the charge\'s energy under its own id');
  await waitFor(async () => (await orderRows(station.root)).some((r) => r.orderNum === 1001 && r.payFlag === 1),
    STEP_MS, 'the order settled');

  await heartbeatAfter(cs, stop.at + 2 * INTERVAL_S * 1000, 'the stop');
  const stops = calls(cs, 'StopTransaction');
  assert.deepEqual(stops.map((c) => c.payload.transactionId).sort(), [1001, 5555], 'one StopTransaction for each id');
  assert.equal(calls(cs, 'StartTransaction').length, 2);
  for (const v of calls(cs, 'MeterValues')) assert.notEqual(v.payload.transactionId, 5555, v.text);
  const rows = await orderRows(station.root);
  assert.deepEqual(rows.map((r) => [r.orderNum, r.payFlag]), [[1001, 1]]);
  assert.equal(station.logMatches(extraLine).length, 1);
  cs.assertHealthy();
});
