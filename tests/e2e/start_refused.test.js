// A back office that refuses a charge's card in its StartTransaction answer
// and hands out no transaction ({ transactionId: 0 or out of range,
// idTagInfo: { status: not Accepted } }), against the strict test central
// system and free-mode charges:
//   - a live charge stops at once (StopTransactionOnInvalidId): its
//     contactor opens, its connector leaves Charging, and free mode starts
//     no new session while the EV stays plugged in;
//   - a charge made offline and refused when the upload reports it holds
//     back nothing: a live charge on its connector reports its start at
//     once;
// in both the refusal ends the StartTransaction's attempts (it is never
// sent again), the card's status goes to the authorization cache, no
// StopTransaction is sent for the refused charge and its order is settled,
// also across a restart of the station.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { NOREPLY } = require('ocpp-rpc');
const {
  acceptingCentralSystem, afterRestart, transactionCalls, startStationOn, stopAfter, answerTo, chargeOffline, calls,
  statuses, statusReports, waitForStatus, contactorLine, unplugUnderLoad, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, holdsFor, orderRows, cacheEntries } = require('./support/station');

const INTERVAL_S = 5;
const ATTEMPTS = 2;
// Past the times a failed StartTransaction went again: the gun's next
// send one interval after the failure, the upload's first two sends.
const WATCH_MS = 5 * INTERVAL_S * 1000;
const CONFIG = {
  TransactionMessageAttempts: ATTEMPTS, TransactionMessageRetryInterval: INTERVAL_S, MeterValueSampleInterval: 900,
  StopTransactionOnInvalidId: 1, AuthorizationCacheEnabled: 1,
};
const CHARGING = ['Charging', 'SuspendedEV', 'SuspendedEVSE'];

// The cache entry of an idTag, once it has this status.
function cachedAs(station, idTag, status) {
  return waitFor(async () => (await cacheEntries(station.root)).find((e) => e.idTag === idTag && e.status === status),
    STEP_MS, () => `${idTag} cached as ${status}`);
}

for (const c of [
  { transactionId: 0, status: 'Invalid' },
  { transactionId: 2147483648, status: 'Blocked' },
]) {
  test(`a live charge whose StartTransaction is answered transactionId ${c.transactionId}, ${c.status} stops and is ` +
    'never sent again nor billed', async (t) => {
    const cs = await acceptingCentralSystem();
    // Answered once the contactor is closed, so that its opening is seen;
    // a send of the same CALL before that is left to the one answer.
    let answering = null;
    cs.handlers.StartTransaction = (params, client, messageId) => {
      answering ||= waitFor(async () => (await contactorLine(station, 0)) === 1, 2 * STEP_MS, 'the contactor closed')
        .then(() => client.sendRaw(JSON.stringify([3, messageId,
          { transactionId: c.transactionId, idTagInfo: { status: c.status } }])));
      return NOREPLY;
    };
    const station = await startStationOn(t, cs, { config: CONFIG, simCommands: ['meter 0 max 16'] });

    const from = statusReports(cs, 1).length;
    await station.sim('ev 0 plug');
    await station.sim('ev 0 state C');
    const { answered } = await waitFor(() => answering && { answered: answering }, 2 * STEP_MS, 'the StartTransaction');
    await answered;
    const [start] = calls(cs, 'StartTransaction');
    const { payload, at: refusedAt } = await waitFor(() => answerTo(cs, start.id), STEP_MS, 'the refusal sent');
    assert.equal(payload.transactionId, c.transactionId);
    await waitFor(async () => (await contactorLine(station, 0)) === 0, STEP_MS, 'the contactor open after the refusal');
    const left = await waitFor(() => statusReports(cs, 1).slice(from).find((s) => s.at > refusedAt && !CHARGING.includes(s.status)),
      STEP_MS, 'connector 1 out of Charging after the refusal');
    assert.equal(left.status, 'Finishing', 'the EV still plugged in');

    // The EV stays plugged in and asks again: no new session, no resend
    // of the refused StartTransaction, no StopTransaction.
    const refused = async () => {
      const sent = [calls(cs, 'StartTransaction').filter((m) => m.at > refusedAt).length,
        calls(cs, 'StopTransaction').length];
      if (sent[0] !== 0 || sent[1] !== 0) return `${sent[0]} StartTransaction after the refusal, ${sent[1]} StopTransaction`;
      if (CHARGING.includes(statuses(cs, 1).at(-1))) return `connector 1 ${statuses(cs, 1).at(-1)}`;
      return (await contactorLine(station, 0)) === 0 || 'the contactor closed';
    };
    await station.sim('ev 0 state B');
    await holdsFor(refused, WATCH_MS / 2, 'the refused charge\'s EV in state B');
    await station.sim('ev 0 state C');
    await holdsFor(refused, Math.max(refusedAt + WATCH_MS - Date.now(), WATCH_MS / 2), 'the refused charge\'s EV in state C');

    // The card's refusal is cached; the order is settled with no id.
    await cachedAs(station, start.payload.idTag, c.status);
    const [row] = await waitFor(async () => {
      const rows = await orderRows(station.root);
      return rows.length === 1 && rows[0].endTime !== '' && rows[0].payFlag === 1 ? rows : null;
    }, STEP_MS, () => 'the refused charge\'s order settled');
    assert.equal(row.orderNum, 0, 'no transactionId kept');
    assert.equal(row.startTime, start.payload.timestamp);

    // The EV leaves; a restart reports nothing of it.
    const unplugged = statusReports(cs, 1).length;
    await station.sim('ev 0 unplug');
    await waitForStatus(cs, 1, 'Available', unplugged);
    assert.deepEqual((await afterRestart(cs, station)).map((m) => m.action), [], 'nothing reported after the restart');
    assert.deepEqual((await orderRows(station.root)).map((r) => [r.orderNum, r.payFlag]), [[0, 1]]);
    assert.deepEqual([...new Set(transactionCalls(cs).map((m) => `${m.action} ${m.id}`))], [`StartTransaction ${start.id}`],
      'the one CALL of the refused charge');
    cs.assertHealthy();
  });
}

test('a charge made offline whose uploaded StartTransaction is refused holds back no later charge of its connector', async (t) => {
  const cs = await acceptingCentralSystem();
  const refused = {};  // the offline charge's start time, once known
  let next = 300;
  cs.handlers.StartTransaction = (params) => (params.timestamp === refused.timestamp
    ? { transactionId: 0, idTagInfo: { status: 'Invalid' } }
    : { transactionId: next++, idTagInfo: { status: 'Accepted' } });
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY, ...CONFIG },
    simCommands: ['meter 0 max 16'],
  });
  stopAfter(t, station, cs);
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitForStatus(cs, 1, 'Available', 0, CONNECT_MS);

  // A charge while the back office is away.
  const from = station.log.length;
  await cs.close();
  await station.waitForLog(/Connection (lost|closed by the central system)/, { from, timeoutMs: STEP_MS });
  await chargeOffline(station, 0);
  const [offline] = await waitFor(async () => {
    const rows = await orderRows(station.root);
    return rows.length === 1 && rows[0].endTime !== '' ? rows : null;
  }, STEP_MS, 'the offline charge stored with its stop');
  refused.timestamp = offline.startTime;

  // Back: its StartTransaction is refused.
  const back = Date.now();
  await cs.listen();
  const startsOf = () => calls(cs, 'StartTransaction').filter((m) => m.payload.timestamp === refused.timestamp);
  const [start] = await waitFor(() => (startsOf().length > 0 && answerTo(cs, startsOf()[0].id) ? startsOf() : null),
    CONNECT_MS, 'the offline charge\'s StartTransaction answered');
  const refusedAt = answerTo(cs, start.id).at;
  await cachedAs(station, start.payload.idTag, 'Invalid');
  const boot = calls(cs, 'BootNotification').find((m) => m.at >= back);
  await waitFor(() => calls(cs, 'StatusNotification').some((m) => m.at > boot.at && m.payload.connectorId === 1),
    STEP_MS, 'the session running after the log-in');

  // A charge on the same connector reports its start at once, while it runs.
  const plugIn = statusReports(cs, 1).length;
  await station.sim('ev 0 plug');
  await station.sim('ev 0 state C');
  const live = await waitFor(() => calls(cs, 'StartTransaction').find((m) => m.payload.timestamp !== refused.timestamp
    && answerTo(cs, m.id)?.code === 3), STEP_MS, 'the live charge\'s StartTransaction answered');
  await waitForStatus(cs, 1, 'Charging', plugIn);
  assert.equal(await contactorLine(station, 0), 1, 'charging when its start is taken');
  const liveId = answerTo(cs, live.id).payload.transactionId;
  await waitFor(() => station.logMatches(new RegExp(`Gun 1 bound transactionId: ${liveId}$`)).length > 0, STEP_MS,
    'the live charge bound');
  await unplugUnderLoad(station, 0);
  const stop = await waitFor(() => calls(cs, 'StopTransaction')[0], STEP_MS, 'the live charge\'s StopTransaction');
  assert.equal(stop.payload.transactionId, liveId);

  // Past the refused StartTransaction's old resend times: sent once, never
  // stopped; both orders settled.
  await waitFor(() => calls(cs, 'Heartbeat').some((m) => m.at > refusedAt + WATCH_MS), WATCH_MS + STEP_MS,
    'a heartbeat past the old resend times');
  assert.equal(startsOf().length, 1, 'the refused StartTransaction sent once');
  const rows = await waitFor(async () => {
    const now = await orderRows(station.root);
    return now.length === 2 && now.every((r) => r.payFlag === 1) ? now : null;
  }, STEP_MS, 'both orders settled');
  const mine = rows.find((r) => r.startTime === refused.timestamp);
  assert.equal(mine.orderNum, 0, 'the refused charge keeps no id');
  assert.deepEqual(calls(cs, 'StopTransaction').map((m) => m.payload.transactionId), [liveId]);

  assert.deepEqual((await afterRestart(cs, station)).map((m) => m.action), [], 'nothing reported after the restart');
  assert.equal(startsOf().length, 1);
  cs.assertHealthy();
});
