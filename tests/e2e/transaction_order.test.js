// What a back office sees of one connector's transactions, against the
// strict test central system:
//   - a StartTransaction answered with transactionId 0 binds nothing: it is
//     sent again, the next usable id is the charge's, the energy is billed
//     under it and no StopTransaction carries 0;
//   - a charge made offline and cut by a power loss with its EV left
//     plugged in (free mode starts a new charge at the restart): back
//     online, connector 1 reports the old charge's start, its stop
//     (Reboot), then the new charge's start, never two transactions open
//     at once.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  CentralSystem, startStationOn, stopAfter, calls, chargeNow, unplugUnderLoad, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, orderRows } = require('./support/station');

const REBOOT = 6;  // the stop reason index of Reboot

// Connector 1's StartTransaction and StopTransaction as received, in order.
function connectorMessages(cs, connectorId, starts) {
  return cs.stationCalls()
    .filter((c) => (c.action === 'StartTransaction' && c.payload.connectorId === connectorId) ||
      (c.action === 'StopTransaction' && starts.has(c.payload.transactionId)))
    .map((c) => (c.action === 'StartTransaction' ? `start ${c.payload.timestamp}`
      : `stop ${c.payload.transactionId} ${c.payload.reason}`));
}

// How often a charging order's running values are saved.
const RUNNING_VALUES_MS = 60000;

test('a StartTransaction answered with transactionId 0 is sent again and the charge billed under the next id', async (t) => {
  const cs = await CentralSystem.start();
  cs.handlers.BootNotification = () => ({ status: 'Accepted', currentTime: new Date().toISOString(), interval: 1 });
  let answered = 0;
  cs.handlers.StartTransaction = () => {
    answered += 1;
    return { transactionId: answered === 1 ? 0 : 4242, idTagInfo: { status: 'Accepted' } };
  };
  cs.handlers.StopTransaction = () => ({ idTagInfo: { status: 'Accepted' } });
  const station = await startStationOn(t, cs, {
    config: { TransactionMessageRetryInterval: 3, TransactionMessageAttempts: 3 },
    simCommands: ['meter 0 max 16'],
  });

  const from = station.log.length;
  await chargeNow(cs, station, 0);
  const starts = await waitFor(() => (calls(cs, 'StartTransaction').length >= 2 ? calls(cs, 'StartTransaction') : null),
    STEP_MS, 'the StartTransaction sent again');
  assert.equal(starts[1].id, starts[0].id, 'the same CALL again');
  assert.ok(starts[1].at - starts[0].at >= 2500, `sent again after the retry interval (${starts[1].at - starts[0].at} ms)`);
  await station.waitForLog(/Gun 1 bound transactionId: 4242/, { from, timeoutMs: STEP_MS });
  assert.equal(station.logMatches(/which names no transaction|without a usable transactionId/).length >= 1, true);
  // Energy flows, then the EV leaves. The order's running values are saved
  // when the charge begins and then a minute apart.
  await waitFor(async () => {
    const [row] = await orderRows(station.root);
    return row && row.meterEndValue > row.meterStartValue ? row : null;
  }, RUNNING_VALUES_MS + STEP_MS, 'energy in the order');
  await unplugUnderLoad(station, 0);
  const stop = await waitFor(() => calls(cs, 'StopTransaction')[0], STEP_MS, 'the StopTransaction');
  const [row] = await waitFor(async () => {
    const rows = await orderRows(station.root);
    return rows.length === 1 && rows[0].payFlag === 1 ? rows : null;
  }, STEP_MS, 'the order settled');
  assert.equal(row.orderNum, 4242);
  assert.equal(stop.payload.transactionId, 4242);
  assert.equal(stop.payload.meterStop - starts[0].payload.meterStart, row.meterEndValue - row.meterStartValue);
  assert.ok(row.meterEndValue > row.meterStartValue, 'billed with its energy');
  // Nothing more: no stop carries 0, and no other id was handed out.
  await waitFor(() => calls(cs, 'Heartbeat').some((c) => c.at > stop.at + 3000), STEP_MS, 'time after the stop');
  assert.deepEqual(calls(cs, 'StopTransaction').map((c) => c.payload.transactionId), [4242]);
  assert.equal(calls(cs, 'StartTransaction').length, 2);
  cs.assertHealthy();
});

test('after a power loss with the EV plugged in, the old charge is started and stopped before the new one starts', async (t) => {
  const cs = await CentralSystem.start();
  await cs.close();  // offline while the first charge runs
  let next = 700;
  const given = new Set();
  cs.handlers.BootNotification = () => ({ status: 'Accepted', currentTime: new Date().toISOString(), interval: 1 });
  cs.handlers.StartTransaction = () => {
    next += 1;
    given.add(next);
    return { transactionId: next, idTagInfo: { status: 'Accepted' } };
  };
  cs.handlers.StopTransaction = () => ({ idTagInfo: { status: 'Accepted' } });
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY, ResumeAfterPowerLoss: 0 },
    simCommands: ['meter 0 max 16'],
  });
  stopAfter(t, station, cs);
  await station.waitForLog(/gun 1 status: Available/, { timeoutMs: CONNECT_MS });
  await station.sim('ev 0 plug');
  await station.sim('ev 0 state C');
  await waitFor(async () => (await station.sim('gpio get 7')) === '1', 2 * STEP_MS, 'the contactor');
  const [old] = await waitFor(async () => {
    const rows = await orderRows(station.root);
    return rows.length === 1 ? rows : null;
  }, STEP_MS, 'the offline order');

  // The power fails: the contactor drops out; the EV stays plugged in.
  await station.process.stop('SIGKILL');
  await station.sim('gpio set 7 0');
  await cs.listen();
  const restartedAt = Date.now();
  station.startStation();
  await station.waitForLog(/finalized 1 reboot orders on startup/, { timeoutMs: CONNECT_MS });
  // Free mode starts a new charge for the EV still plugged in.
  await waitFor(async () => ((await orderRows(station.root)).length === 2 ? true : null), 2 * STEP_MS,
    'the new charge\'s order');
  const rows = await orderRows(station.root);
  const fresh = rows[1];
  assert.equal(rows[0].stopReason, REBOOT);
  await waitFor(() => {
    const seen = connectorMessages(cs, 1, given);
    return seen.length >= 3 ? seen : null;
  }, 2 * CONNECT_MS, 'connector 1\'s three messages');
  assert.deepEqual(connectorMessages(cs, 1, given).slice(0, 3), [
    `start ${old.startTime}`, `stop 701 Reboot`, `start ${fresh.startTime}`,
  ], 'old start, old stop, new start');
  const boot = calls(cs, 'BootNotification').find((c) => c.at >= restartedAt);
  assert.ok(cs.stationCalls().filter((c) => c.action.endsWith('Transaction')).every((c) => c.at >= boot.at),
    'nothing before the log-in');

  // The new charge ends: every id is stopped once.
  await waitFor(async () => (await station.sim('gpio get 7')) === '1', 2 * STEP_MS, 'the new charge\'s contactor');
  await unplugUnderLoad(station, 0);
  await waitFor(async () => {
    const now = await orderRows(station.root);
    return now.length === 2 && now.every((r) => r.payFlag === 1) ? now : null;
  }, 2 * STEP_MS, 'both orders settled');
  const stops = calls(cs, 'StopTransaction').map((c) => c.payload.transactionId);
  assert.deepEqual([...stops].sort(), [...given].sort(), 'every id stopped once');
  assert.deepEqual(connectorMessages(cs, 1, given), [
    `start ${old.startTime}`, `stop 701 Reboot`, `start ${fresh.startTime}`, `stop 702 EVDisconnected`,
  ]);
  cs.assertHealthy();
});
