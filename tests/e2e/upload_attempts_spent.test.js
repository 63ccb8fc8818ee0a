// A stored charge the back office refuses holds back the later charges of
// its connector only while its attempts last, against the strict test
// central system and free-mode charges: two charges made offline on
// connector 1, the older one's StartTransaction answered with a CALLERROR
// every time. Once it has failed TransactionMessageAttempts times, the
// newer one is reported (its start, then its stop), a live charge on the
// connector reports its start at once, and the refused one goes on at its
// doubling times until the back office takes it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  refusingCentralSystem, stopAfter, answerTo, chargeOffline, calls, statusReports, waitForStatus, contactorLine,
  unplugUnderLoad, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, orderRows } = require('./support/station');

const INTERVAL_S = 5;
const ATTEMPTS = 2;
const SLACK_MS = 2500;

test('a stored charge refused past its attempts no longer holds back the later charges of its connector', async (t) => {
  const refused = {};  // the older charge's start time, once known; taken: the back office takes it
  const cs = await refusingCentralSystem(refused, 1);
  const station = await Station.start({
    config: {
      NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY,
      TransactionMessageAttempts: ATTEMPTS, TransactionMessageRetryInterval: INTERVAL_S, MeterValueSampleInterval: 900,
    },
    simCommands: ['meter 0 max 16'],
  });
  stopAfter(t, station, cs);
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitForStatus(cs, 1, 'Available', 0, CONNECT_MS);

  // Two charges on connector 1 while the back office is away.
  const from = station.log.length;
  await cs.close();
  await station.waitForLog(/Connection (lost|closed by the central system)/, { from, timeoutMs: STEP_MS });
  await chargeOffline(station, 0);
  const between = station.log.length;
  await station.waitForLog(/gun 1 status: Available/, { from: between, timeoutMs: STEP_MS });
  await chargeOffline(station, 0);
  const [older, newer] = await waitFor(async () => {
    const rows = await orderRows(station.root);
    return rows.length === 2 && rows.every((r) => r.endTime !== '') ? rows : null;
  }, STEP_MS, 'two stored charges').then((rows) => rows.sort((a, b) => (a.startTime < b.startTime ? -1 : 1)));
  refused.timestamp = older.startTime;
  const startsOf = (row) => calls(cs, 'StartTransaction').filter((c) => c.payload.timestamp === row.startTime);
  const stopsOf = (row) => calls(cs, 'StopTransaction').filter((c) => c.payload.timestamp === row.endTime);

  await cs.listen();
  await cs.waitForClient(IDENTITY, CONNECT_MS);

  // The older one fails its attempts; then the newer one goes: start, stop.
  const newerStart = await waitFor(() => startsOf(newer).find((c) => answerTo(cs, c.id)?.code === 3), 2 * STEP_MS,
    'the newer charge\'s StartTransaction taken');
  // The older one's sends before it, each refused. (An answer and the
  // station's next CALL may be logged in either order within the same
  // moment: the sends are counted, not the answers.)
  const failed = startsOf(older).filter((c) => c.at < newerStart.at);
  assert.equal(failed.length, ATTEMPTS, `the newer charge goes once the older one has failed ${ATTEMPTS} times`);
  for (const c of failed) assert.equal(answerTo(cs, c.id)?.code, 4, 'refused');
  const newerId = answerTo(cs, newerStart.id).payload.transactionId;
  const newerStop = await waitFor(() => stopsOf(newer)[0], STEP_MS, 'the newer charge\'s StopTransaction');
  assert.equal(newerStop.payload.transactionId, newerId);
  assert.ok(newerStop.at > newerStart.at, 'its start before its stop');

  // A live charge on the connector reports its start at once, while it runs.
  const plugIn = statusReports(cs, 1).length;
  await station.sim('ev 0 plug');
  await station.sim('ev 0 state C');
  const liveStart = await waitFor(() => calls(cs, 'StartTransaction').find((c) => c.at > newerStop.at &&
    c.payload.timestamp !== older.startTime && answerTo(cs, c.id)?.code === 3), STEP_MS,
  'the live charge\'s StartTransaction taken');
  await waitForStatus(cs, 1, 'Charging', plugIn);
  assert.equal(await contactorLine(station, 0), 1, 'charging when its start is taken');
  const liveId = answerTo(cs, liveStart.id).payload.transactionId;
  await waitFor(() => station.logMatches(new RegExp(`Gun 1 bound transactionId: ${liveId}$`)).length > 0, STEP_MS,
    'the live charge bound');
  await unplugUnderLoad(station, 0);
  const liveStop = await waitFor(() => calls(cs, 'StopTransaction').find((c) => c.payload.transactionId === liveId),
    STEP_MS, 'the live charge\'s StopTransaction');

  // The refused one goes on at its doubling times: 5, 10, 20 s apart.
  const tries = await waitFor(() => (startsOf(older).length >= 4 ? startsOf(older) : null), 60000 + STEP_MS,
    'the refused charge sent four times');
  const gaps = tries.slice(1, 4).map((c, i) => c.at - tries[i].at);
  [1, 2, 4].forEach((times, i) => {
    const expected = times * INTERVAL_S * 1000;
    assert.ok(Math.abs(gaps[i] - expected) <= SLACK_MS, `gap ${i + 1}: ${gaps[i]} ms, not ${expected}`);
  });
  for (const c of tries) assert.equal(answerTo(cs, c.id)?.code, 4, 'refused');
  assert.equal(stopsOf(older).length, 0, 'the refused charge\'s stop waits for its start');

  // While the back office takes them, the connector's messages keep their order.
  assert.deepEqual([newerStart, newerStop, liveStart, liveStop].map((c) => c.at).sort((a, b) => a - b),
    [newerStart.at, newerStop.at, liveStart.at, liveStop.at]);

  // Taken at its next try: its start, then its stop; every order settled.
  refused.taken = true;
  const olderStart = await waitFor(() => startsOf(older).find((c) => answerTo(cs, c.id)?.code === 3), 3 * STEP_MS,
    'the refused charge taken at last');
  const olderStop = await waitFor(() => stopsOf(older)[0], STEP_MS, 'the older charge\'s StopTransaction');
  assert.equal(olderStop.payload.transactionId, answerTo(cs, olderStart.id).payload.transactionId);
  const rows = await waitFor(async () => {
    const all = await orderRows(station.root);
    return all.length === 3 && all.every((r) => r.payFlag === 1) ? all : null;
  }, STEP_MS, 'every order settled');
  assert.deepEqual(rows.map((r) => r.orderNum).sort(),
    [newerId, liveId, olderStop.payload.transactionId].sort());
  assert.equal(calls(cs, 'StopTransaction').length, 3, 'each charge stopped once');
  assert.equal(calls(cs, 'BootNotification').length, 2, 'one reconnect');
  cs.assertHealthy();
});
