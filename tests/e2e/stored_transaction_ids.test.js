// The transactionIds Orders.db keeps, against the strict test central
// system, with rows written into the sandbox's Orders.db (the tables as
// the order store creates them) before the station's first start:
//   - a file an earlier build wrote keeps a negative id as its unsigned
//     32-bit pattern (-1 as 4294967295). The first start signs every such
//     id, of orders and extra ids, says so once, and reports the unsettled
//     order and the extra id under their signed ids, each once; answered,
//     both are done with: a restart sends nothing again;
//   - an extra id's stop settles only its own charge. Charge C on gun 1,
//     bound to 7, keeps 1 as an extra id while charge D runs on gun 2 under
//     id 1 with the same idTag (free mode's): the extra id's stop answered,
//     D stays open, and after a power cut D's own stop goes, is answered
//     and settles it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { createRPCError } = require('ocpp-rpc');
const {
  acceptingCentralSystem, afterRestart, stopAfter, answerTo, calls, chargeNow, contactorLine, heartbeatAfter,
  transactionCalls, waitForStatus, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor } = require('./support/station');

const INTERVAL_S = 5;
const CONFIG = {
  NetType: 1, ChargeId: IDENTITY,
  TransactionMessageAttempts: 2, TransactionMessageRetryInterval: INTERVAL_S, MeterValueSampleInterval: 900,
};
// Three retry intervals: past the time a stop not taken would go again.
const WATCH_MS = 3 * INTERVAL_S * 1000;
const REBOOT = 6;  // the stop reason index of Reboot

// As the order store creates them.
const TABLES =
  'CREATE TABLE IF NOT EXISTS Order_Table  (gunNum INTEGER, orderNum INTEGER, cardId TEXT ' +
  'COLLATE NOCASE, startTime TEXT, endTime TEXT, startSoc INTEGER, stopSoc INTEGER, chargeTime ' +
  'INTEGER, vin TEXT, meterStartValue INTEGER, meterEndValue INTEGER, chargeWatt INTEGER, ' +
  'chargeCost INTEGER, balance INTEGER, payFlag INTEGER, stopReason INTEGER,ack INTEGER);' +
  'CREATE TABLE IF NOT EXISTS Extra_Id_Table (gunNum INTEGER, orderNum INTEGER, cardId TEXT COLLATE NOCASE, ' +
  'startTime TEXT, meterStartValue INTEGER);';

// Runs SQL on the sandbox's Orders.db; the rows it read, as objects.
function ordersSql(station, text) {
  const file = path.join(station.root, 'var', 'ocpp_data', 'Orders.db');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const out = execFileSync('sqlite3', ['-cmd', '.timeout 5000', '-json', file, text], { encoding: 'utf8' }).trim();
  return out === '' ? [] : JSON.parse(out);
}

function insert(table, row) {
  const values = Object.values(row).map((v) => (typeof v === 'string' ? `'${v}'` : String(v)));
  return `INSERT INTO ${table} (${Object.keys(row).join(', ')}) VALUES (${values.join(', ')});`;
}

// Writes the tables with these rows before the station's first start.
function seedOrders(orderTable, extraIdTable) {
  return async (station) => {
    ordersSql(station, TABLES + orderTable.map((r) => insert('Order_Table', r)).join('') +
      extraIdTable.map((r) => insert('Extra_Id_Table', r)).join(''));
  };
}

function orders(station) {
  return ordersSql(station, 'SELECT gunNum, orderNum, cardId, startTime, endTime, meterStartValue, meterEndValue, ' +
    'COALESCE(payFlag, 0) AS payFlag, stopReason FROM Order_Table ORDER BY rowid;');
}

function extraIds(station) {
  return ordersSql(station, 'SELECT gunNum, orderNum, cardId, startTime, meterStartValue FROM Extra_Id_Table;');
}

function stopFields(call) {
  const { transactionId, meterStop, timestamp, idTag, reason } = call.payload;
  return { transactionId, meterStop, timestamp, idTag, reason };
}

const SIGNED = /stored unsigned are signed now/;

test('ids an earlier build stored unsigned are signed at the first start, reported once under their signed value ' +
  'and done with', async (t) => {
  const unsettled = {
    gunNum: 1, orderNum: 4294967295, cardId: 'CARD-OLD', startTime: '2026-03-10T08:00:00.000Z',
    endTime: '2026-03-10T09:00:00.000Z', meterStartValue: 1000, meterEndValue: 1600, stopReason: 1,
  };
  const settled = {
    gunNum: 1, orderNum: 4294967294, cardId: 'CARD-OLD', startTime: '2026-03-09T08:00:00.000Z',
    endTime: '2026-03-09T09:00:00.000Z', meterStartValue: 400, meterEndValue: 1000, stopReason: 1, payFlag: 1,
  };
  // The extra id's charge, bound to 55 and settled.
  const charge = {
    gunNum: 2, orderNum: 55, cardId: 'CARD-X', startTime: '2026-03-10T10:00:00.000Z',
    endTime: '2026-03-10T11:00:00.000Z', meterStartValue: 3000, meterEndValue: 3400, stopReason: 1, payFlag: 1,
  };
  const extra = {
    gunNum: 2, orderNum: 4294967293, cardId: 'CARD-X', startTime: charge.startTime, meterStartValue: 3000,
  };
  const cs = await acceptingCentralSystem();
  const station = await Station.start({
    config: { ...CONFIG, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/` },
    prepare: seedOrders([unsettled, settled, charge], [extra]),
  });
  stopAfter(t, station, cs);

  // The unsettled order's stop and the extra id's, under their signed ids.
  const stops = await waitFor(() => {
    const sent = calls(cs, 'StopTransaction');
    return sent.length >= 2 && sent.every((c) => answerTo(cs, c.id)) ? sent : null;
  }, CONNECT_MS, 'two StopTransactions answered');
  const byId = Object.fromEntries(stops.map((c) => [c.payload.transactionId, c]));
  assert.deepEqual(Object.keys(byId).map(Number).sort((a, b) => a - b), [-3, -1], stops.map((c) => c.text).join('\n'));
  assert.deepEqual(stopFields(byId[-1]), {
    transactionId: -1, meterStop: 1600, timestamp: unsettled.endTime, idTag: 'CARD-OLD', reason: 'EVDisconnected',
  });
  assert.deepEqual(stopFields(byId[-3]), {
    transactionId: -3, meterStop: charge.meterStartValue, timestamp: charge.startTime, idTag: 'CARD-X', reason: 'Other',
  });
  for (const c of stops) assert.equal(answerTo(cs, c.id).code, 3);

  await waitFor(() => orders(station).every((r) => r.payFlag === 1) && extraIds(station).length === 0, STEP_MS,
    () => `every order settled and no extra id left: ${JSON.stringify([orders(station), extraIds(station)])}`);
  const lastAnswer = Math.max(...stops.map((c) => answerTo(cs, c.id).at));
  await heartbeatAfter(cs, lastAnswer + WATCH_MS, 'three retry intervals after the answers');
  assert.deepEqual(transactionCalls(cs).map((c) => `${c.action} ${c.payload.transactionId}`).sort(),
    ['StopTransaction -1', 'StopTransaction -3'], 'each stop once, nothing started');
  assert.equal(station.logMatches(SIGNED).length, 1, 'said once');
  assert.equal(station.logMatches(/stored unsigned are signed now: 2 orders, 1 extra ids/).length, 1);

  // A restart on the same sandbox: nothing to sign, nothing to report.
  assert.deepEqual((await afterRestart(cs, station, WATCH_MS)).map((c) => c.text), [], 'nothing sent again');
  assert.equal(station.logMatches(SIGNED).length, 0, 'nothing left to sign');

  assert.deepEqual(orders(station).map((r) => [r.orderNum, r.payFlag]), [[-1, 1], [-2, 1], [55, 1]]);
  assert.deepEqual(extraIds(station), []);
  assert.deepEqual(ordersSql(station, 'SELECT (SELECT COUNT(*) FROM Order_Table WHERE orderNum > 2147483647) + ' +
    '(SELECT COUNT(*) FROM Extra_Id_Table WHERE orderNum > 2147483647) AS unsigned;'), [{ unsigned: 0 }]);
  cs.assertHealthy();
});

test('an extra id\'s stop settles only its own charge: a charge running under the same id and idTag on the other ' +
  'gun stops by itself after a power cut', async (t) => {
  // C: gun 1, bound to 7 and settled; 1 is its extra id.
  const c = {
    gunNum: 1, orderNum: 7, cardId: 'actsru', startTime: '2026-03-10T08:00:00.000Z',
    endTime: '2026-03-10T08:30:00.000Z', meterStartValue: 1000, meterEndValue: 1800, stopReason: 1, payFlag: 1,
  };
  const extra = { gunNum: 1, orderNum: 1, cardId: 'actsru', startTime: c.startTime, meterStartValue: 1000 };
  const cs = await acceptingCentralSystem();
  cs.handlers.StartTransaction = () => ({ transactionId: 1, idTagInfo: { status: 'Accepted' } });
  // The extra id's stop is refused until D is bound to 1 in Orders.db.
  let dBound = false;
  const isExtraStop = (p) => p.transactionId === 1 && p.timestamp === c.startTime;
  cs.handlers.StopTransaction = (p) => {
    if (isExtraStop(p) && !dBound) throw createRPCError('InternalError', 'not now');
    return { idTagInfo: { status: 'Accepted' } };
  };
  const station = await Station.start({
    config: { ...CONFIG, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/` },
    simCommands: ['meter 1 max 16'],
    prepare: seedOrders([c], [extra]),
  });
  stopAfter(t, station, cs);
  const extraStops = () => calls(cs, 'StopTransaction').filter((m) => isExtraStop(m.payload));
  await waitFor(() => extraStops().some((m) => answerTo(cs, m.id)?.code === 4), CONNECT_MS,
    'the extra id\'s stop refused');
  await waitForStatus(cs, 2, 'Available', 0, CONNECT_MS);

  // D on gun 2, bound to 1.
  await chargeNow(cs, station, 1);
  const d = await waitFor(() => orders(station).find((r) => r.gunNum === 2 && r.orderNum === 1), STEP_MS,
    'D bound to 1 in Orders.db');
  dBound = true;

  const taken = await waitFor(() => extraStops().find((m) => answerTo(cs, m.id)?.code === 3), 3 * STEP_MS,
    'the extra id\'s stop answered');
  assert.deepEqual(stopFields(taken), {
    transactionId: 1, meterStop: c.meterStartValue, timestamp: c.startTime, idTag: 'actsru', reason: 'Other',
  });
  await waitFor(() => extraIds(station).length === 0, STEP_MS, 'the extra id closed in Orders.db');
  const open = orders(station).find((r) => r.gunNum === 2);
  assert.deepEqual([open.orderNum, open.endTime ?? '', open.payFlag], [1, '', 0], 'D open and not settled');
  assert.deepEqual(orders(station)[0], { ...c, payFlag: 1 }, 'C as it was');
  assert.equal(await contactorLine(station, 1), 1, 'D charging');
  assert.deepEqual(calls(cs, 'StopTransaction').filter((m) => !isExtraStop(m.payload)).map((m) => m.text), [],
    'no other stop');

  // A power cut: D is closed with Reboot at the restart and reported.
  await station.process.stop('SIGKILL');
  await station.sim('gpio set 8 0');
  await station.sim('ev 1 state B');
  await station.sim('ev 1 unplug');
  const restartedAt = Date.now();
  station.startStation();
  await station.waitForLog(/\[resume_after_power_loss\] finalized 1 reboot orders on startup/, { timeoutMs: CONNECT_MS });
  const stop = await waitFor(() => calls(cs, 'StopTransaction').find((m) => m.at >= restartedAt &&
    answerTo(cs, m.id)), CONNECT_MS, 'D\'s StopTransaction answered');
  const closed = await waitFor(() => orders(station).find((r) => r.gunNum === 2 && r.payFlag === 1), STEP_MS,
    'D settled');
  assert.deepEqual([closed.startTime, closed.meterStartValue, closed.stopReason], [d.startTime, d.meterStartValue, REBOOT]);
  assert.ok(closed.meterEndValue > closed.meterStartValue, 'D drew energy');
  assert.deepEqual(stopFields(stop), {
    transactionId: 1, meterStop: closed.meterEndValue, timestamp: closed.endTime, idTag: 'actsru', reason: 'Reboot',
  });
  assert.equal(answerTo(cs, stop.id).code, 3);

  await heartbeatAfter(cs, answerTo(cs, stop.id).at + WATCH_MS, 'three retry intervals after D\'s stop');
  assert.deepEqual(transactionCalls(cs, restartedAt).map((m) => m.id), [stop.id], 'D\'s stop once, nothing else');
  assert.equal(calls(cs, 'StartTransaction').length, 1);
  assert.deepEqual(orders(station).map((r) => [r.gunNum, r.orderNum, r.payFlag]), [[1, 7, 1], [2, 1, 1]]);
  assert.deepEqual(extraIds(station), []);
  cs.assertHealthy();
});
