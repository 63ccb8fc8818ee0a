// A back office that cannot take one stored charge, against the strict
// test central system: it answers the older stored charge's
// StartTransaction with a CALLERROR every time. That charge holds back no
// charge of the other connector: the later stored charge there is
// reported at once, a charge made there while connected reports its own
// start while it runs, a card is taken while the refused charge waits, and
// the refused one comes again at doubling times. On its own connector it
// holds back the later charges only while its attempts last: a live
// charge there once they are spent reports its start at once.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  refusingCentralSystem, stopAfter, answerTo, chargeOffline, calls, statuses, chargeNow, unplugUnderLoad, IDENTITY, CONNECT_MS,
  STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, orderRows, orderStep } = require('./support/station');

const SLACK_MS = 2500;

function startsOf(cs, timestamp) {
  return calls(cs, 'StartTransaction').filter((c) => c.payload.timestamp === timestamp);
}

test('a stored charge the back office refuses holds back no charge of the other connector, and its own connector\'s only while its attempts last', async (t) => {
  const refused = {};
  const cs = await refusingCentralSystem(refused);
  const station = await Station.start({
    config: {
      NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY,
      TransactionMessageAttempts: 2, TransactionMessageRetryInterval: 10, MeterValueSampleInterval: 900,
    },
    simCommands: ['meter 0 max 16', 'meter 1 max 16'],
  });
  stopAfter(t, station, cs);
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitFor(() => statuses(cs, 1).includes('Available'), CONNECT_MS, 'Available');

  // Two charges while the back office is away, one on each connector.
  const from = station.log.length;
  await cs.close();
  await station.waitForLog(/Connection (lost|closed by the central system)/, { from, timeoutMs: STEP_MS });
  await chargeOffline(station, 0);
  await chargeOffline(station, 1);
  const stored = await waitFor(async () => {
    const rows = await orderRows(station.root);
    return rows.length === 2 && rows.every((r) => r.endTime) ? rows : null;
  }, STEP_MS, 'two stored charges');
  stored.sort((a, b) => (a.startTime < b.startTime ? -1 : 1));
  refused.timestamp = stored[0].startTime;
  const second = stored[1].startTime;

  await cs.listen();
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  const reconnectedAt = Date.now();

  // The later charge is taken at once, its start then its stop.
  const accepted = await waitFor(() => startsOf(cs, second).find((c) => answerTo(cs, c.id)?.code === 3),
    3 * 60000, 'the second charge accepted within 3 minutes of the reconnect');
  assert.ok(accepted.at - reconnectedAt < 30000, `accepted ${accepted.at - reconnectedAt} ms after the reconnect`);
  const secondStop = await waitFor(() => calls(cs, 'StopTransaction').find((c) => c.payload.transactionId === 100),
    STEP_MS, 'the second charge\'s StopTransaction');
  assert.equal(secondStop.payload.timestamp, stored[1].endTime);
  const [firstTry] = startsOf(cs, refused.timestamp);
  assert.ok(firstTry.at < accepted.at, 'oldest first');

  // A charge on the other gun while the refused one waits: its start is
  // accepted while it runs.
  await waitFor(() => statuses(cs, 2).length > 0, STEP_MS, 'gun 2 reported');
  await chargeNow(cs, station, 1);
  const gun2 = await waitFor(() => calls(cs, 'StartTransaction').find((c) => c.payload.connectorId === 2
    && answerTo(cs, c.id)?.code === 3), STEP_MS, 'gun 2\'s StartTransaction accepted');
  assert.equal(await station.sim('gpio get 8'), '1', 'still charging when its start is taken');
  await unplugUnderLoad(station, 1);
  const gun2Id = (await waitFor(() => calls(cs, 'StopTransaction').find((c) => c.payload.transactionId !== 100),
    STEP_MS, 'gun 2\'s StopTransaction')).payload.transactionId;
  assert.ok(gun2Id > 100);
  assert.ok(gun2.at - reconnectedAt < 60000);

  // A charge on the refused charge's own connector, once the refused one
  // has failed its two attempts: its start goes at once.
  assert.ok(startsOf(cs, refused.timestamp).length >= 2, 'the refused charge\'s attempts spent');
  await chargeNow(cs, station, 0);
  const live = await waitFor(() => calls(cs, 'StartTransaction').find((c) => c.payload.connectorId === 1 &&
    c.payload.timestamp !== refused.timestamp && answerTo(cs, c.id)?.code === 3), STEP_MS,
  'the live charge\'s StartTransaction accepted');
  assert.equal(await station.sim('gpio get 7'), '1', 'still charging when its start is taken');
  assert.equal(station.logMatches(/waits until the upload has reported the earlier charges of its connector/).length, 0);

  // The refused charge comes again after the retry interval, then twice
  // the last wait: 10, 20, 40 s.
  const tries = await waitFor(() => (startsOf(cs, refused.timestamp).length >= 4 ? startsOf(cs, refused.timestamp) : null),
    90000, 'the refused charge sent four times');
  const gaps = tries.slice(1, 4).map((c, i) => c.at - tries[i].at);
  [10000, 20000, 40000].forEach((expected, i) => {
    assert.ok(Math.abs(gaps[i] - expected) <= SLACK_MS, `gap ${i + 1}: ${gaps[i]} ms, not ${expected}`);
  });
  for (const c of tries) assert.equal(answerTo(cs, c.id).code, 4, 'refused');
  assert.equal(station.logMatches(/refused by the central system; sent again in \d+ s/).length >= 4, true);
  assert.equal(calls(cs, 'StopTransaction').filter((c) => c.payload.timestamp === stored[0].endTime).length, 0,
    'the refused charge\'s stop waits for its start');
  const rows = await orderRows(station.root);
  assert.equal(rows.filter((r) => r.payFlag === 1).length, 2, 'the other connector\'s two settled');

  // Taken at its next try: its start, then its stop, with the id its start got.
  refused.taken = true;
  const refusedStop = await waitFor(() => calls(cs, 'StopTransaction').find((c) => c.payload.timestamp === stored[0].endTime),
    3 * 60000, 'the refused charge\'s StopTransaction');
  const taken = startsOf(cs, refused.timestamp).find((c) => answerTo(cs, c.id)?.code === 3);
  assert.ok(taken && taken.at < refusedStop.at, 'its start before its stop');
  assert.ok(live.at < taken.at, 'the live charge did not wait for it');
  assert.equal(calls(cs, 'StopTransaction').filter((c) => c.payload.timestamp === stored[0].endTime).length, 1);
  assert.equal(await station.sim('gpio get 7'), '1', 'charging meanwhile');
  await unplugUnderLoad(station, 0);
  await waitFor(async () => {
    const all = await orderRows(station.root);
    return all.length === 4 && all.every((r) => r.payFlag === 1) ? all : null;
  }, STEP_MS, 'every order settled');
  assert.equal(calls(cs, 'BootNotification').length, 2, 'one reconnect');
  cs.assertHealthy();
});

// OCPP authorization: a card on a plugged gun is taken while the refused
// stored charge waits its retry interval of 60 s.
test('a card is taken while a refused stored charge waits', async (t) => {
  const refused = { timestamp: '2026-01-05T08:00:00.000Z' };
  const cs = await refusingCentralSystem(refused);
  cs.handlers.Authorize = () => ({ idTagInfo: { status: 'Accepted' } });
  await cs.close();  // away until the station has its EV plugged in
  const station = await Station.start({
    config: {
      NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY, AuthenticationType: 0,
      TransactionMessageAttempts: 2, TransactionMessageRetryInterval: 60,
    },
    env: { STATION_CARD_GUN: '0' },
    prepare: async (s) => {
      // On the other connector: one connector's charges go in the order they arose.
      const order = { gunNum: 2, cardId: 'OLDCARD', startTime: refused.timestamp, meterStartValue: 1000 };
      await orderStep(s.root, 1, order);
      await orderStep(s.root, 3, { ...order, endTime: '2026-01-05T08:40:00.000Z', meterEndValue: 9000, stopReason: 1 });
    },
  });
  stopAfter(t, station, cs);
  await station.sim('ev 0 plug');
  await station.waitForLog(/gun 1 reports Preparing/, { timeoutMs: CONNECT_MS });
  await cs.listen();
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  const reconnectedAt = Date.now();
  await waitFor(() => answerTo(cs, startsOf(cs, refused.timestamp)[0]?.id ?? '')?.code === 4, STEP_MS,
    'the stored charge refused');

  await new Promise((resolve) => setTimeout(resolve, Math.max(0, reconnectedAt + 15000 - Date.now())));
  await station.presentCard('04A1B2C3', /\[ChargeControl\] Normal card started channel 1|reject new charging request/,
    STEP_MS);
  assert.equal(station.logMatches(/offline order upload in progress, reject new charging request/).length, 0,
    'the card is not refused');
  await waitFor(() => station.logMatches(/\[ChargeControl\] Normal card started channel 1/).length === 1, STEP_MS,
    'the card taken');
  await station.sim('ev 0 state C');
  const start = await waitFor(() => calls(cs, 'StartTransaction').find((c) => c.payload.idTag === '04A1B2C3'),
    STEP_MS, 'the card\'s StartTransaction');
  await waitFor(() => answerTo(cs, start.id)?.code === 3, STEP_MS, 'accepted');
  assert.equal(startsOf(cs, refused.timestamp).length, 1, 'the refused charge waits its 60 s');
  cs.assertHealthy();
});
