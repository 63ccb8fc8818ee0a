// SIGTERM with a record still queued for storage, against the strict test
// central system. An order made offline is seeded in Orders.db; while
// another program holds Orders.db locked, the central system answers the
// order's StartTransaction, so the step that binds its transactionId waits
// in the storage queue. The station is then asked to stop (SIGTERM) and
// the lock is given back: the station writes the step before it exits 0.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { CentralSystem } = require('./support/central_system');
const { Station, waitFor, orderStep, orderRows, holdOrders } = require('./support/station');

const IDENTITY = 'CP1';
const CONNECT_MS = 60000;

test('SIGTERM with a record still queued: it is written before the exit', async (t) => {
  const cs = await CentralSystem.start();
  let station = null;
  let holder = null;
  // The lock is taken before the log-in is accepted, after the start-up's
  // own writes to Orders.db.
  cs.handlers.BootNotification = async () => {
    if (!holder) holder = await holdOrders(station.root);
    return { status: 'Accepted', currentTime: new Date().toISOString(), interval: 1 };
  };
  cs.handlers.StartTransaction = () => ({ transactionId: 4711, idTagInfo: { status: 'Accepted' } });
  station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
    prepare: async (s) => {
      const offline = { gunNum: 1, cardId: 'CARD-QUEUED', startTime: '2026-03-10T08:00:00.000Z',
        meterStartValue: 10 };
      await orderStep(s.root, 1, offline);
      await orderStep(s.root, 3, { ...offline, endTime: '2026-03-10T09:00:00.000Z', meterEndValue: 20 });
    },
  });
  t.after(async () => {
    if (holder) await holder.release();
    await station.stop();
    await cs.close();
  });

  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitFor(() => cs.stationCalls().some((c) => c.action === 'StartTransaction'), 30000, 'the StartTransaction');
  // The step waits in the queue: its store met the lock.
  await station.waitForLog(/\[storage\] Orders\.db cannot be written \(database is locked\): order step 2 of gun 1 .* not stored yet/,
    { timeoutMs: 15000 });

  const stopped = station.process.stop('SIGTERM', 10000);
  await holder.release();
  const exit = await stopped;
  assert.deepEqual(exit, { code: 0, signal: null }, station.log.slice(-30).join('\n'));
  assert.ok(station.log.some((line) => /Station stopped/.test(line)));

  const rows = await orderRows(station.root);
  assert.deepEqual(rows.map((r) => [r.cardId, r.orderNum]), [['CARD-QUEUED', 4711]],
    'the queued step is in Orders.db');
  cs.assertHealthy();
});
