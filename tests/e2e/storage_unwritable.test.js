// A fault file that cannot be written (error_record.db made immutable with
// chattr +i) under a running station, against the strict test central
// system: the fault record it refuses waits alone, logged at ERR once;
// charges started and stopped meanwhile are all in Orders.db and reported
// once; SIGTERM still stops the station in order within 5 s, giving the
// refused record its budget only.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const {
  CentralSystem, calls, statuses, heartbeatAfter, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, orderRows, pilotDuty } = require('./support/station');

const SEEDED_FAULT = "0|7|Coupure d'alim.";

function faultRows(file) {
  return execFileSync('sqlite3', [file, 'select gunNum, errorCode, errorDescription from Error_Record_Table'],
    { encoding: 'utf8' }).trim().split('\n').filter((line) => line !== '');
}

// One free-mode charge on gun 1: plugged, charging, unplugged under load,
// its StartTransaction and StopTransaction seen by the central system.
async function charge(station, cs) {
  const starts = calls(cs, 'StartTransaction').length;
  const stops = calls(cs, 'StopTransaction').length;
  const from = statuses(cs, 1).length;
  await station.sim('ev 0 plug');
  await waitFor(() => calls(cs, 'StartTransaction').length > starts, STEP_MS, 'StartTransaction');
  await waitFor(() => pilotDuty(station) !== '1000000', STEP_MS, 'the offer');
  await station.sim('ev 0 state C');
  await waitFor(async () => (await station.sim('gpio get 7')) === '1', STEP_MS, 'the contactor');
  await station.sim('ev 0 unplug');
  await waitFor(() => calls(cs, 'StopTransaction').length > stops, STEP_MS, 'StopTransaction');
  await waitFor(() => statuses(cs, 1).slice(from).slice(-1)[0] === 'Available', STEP_MS, 'Available again');
}

test('an immutable error_record.db holds back no order, and SIGTERM still stops in order', async (t) => {
  const cs = await CentralSystem.start();
  let transactionId = 700;
  cs.handlers.StartTransaction = () => ({ transactionId: ++transactionId, idTagInfo: { status: 'Accepted' } });
  cs.handlers.StopTransaction = () => ({ idTagInfo: { status: 'Accepted' } });
  cs.handlers.BootNotification = () => ({ status: 'Accepted', currentTime: new Date().toISOString(), interval: 1 });
  let faults = null;
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
    simCommands: ['meter 0 max 16'],
    prepare: (s) => {
      faults = path.join(s.root, 'var', 'ocpp_data', 'error_record.db');
      execFileSync('sqlite3', [faults, 'CREATE TABLE Error_Record_Table  (gunNum INTEGER, startTime TEXT, ' +
        "errorCode INTEGER, errorDescription TEXT); INSERT INTO Error_Record_Table VALUES (0, " +
        "'2026-03-10T08:00:00.000Z', 7, 'Coupure d''alim.');"]);
    },
  });
  let immutable = false;
  t.after(async () => {
    try {
      if (immutable) execFileSync('chattr', ['-i', faults]);
      await station.stop();
    } finally {
      await cs.close();
    }
  });
  try {
    execFileSync('chattr', ['+i', faults], { stdio: 'ignore' });
    immutable = true;
  } catch {
    t.skip('chattr +i is not allowed here');
    return;
  }

  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitFor(() => statuses(cs, 1).includes('Available'), CONNECT_MS, 'connector 1 Available');
  // Gun 2's breaker trips: its fault record meets the immutable file.
  await station.sim('gpio set 43 1');
  await station.waitForLog(/\[storage\] error_record\.db cannot be written \(attempt to write a readonly database\): fault record \(gunNum=2 /,
    { timeoutMs: STEP_MS });

  await charge(station, cs);
  await charge(station, cs);
  await waitFor(async () => {
    const rows = await orderRows(station.root);
    return rows.length === 2 && rows.every((r) => r.payFlag === 1) ? rows : null;
  }, STEP_MS, 'both orders settled in Orders.db');
  assert.deepEqual((await orderRows(station.root)).map((r) => [r.orderNum, r.endTime !== '', r.payFlag]),
    [[701, true, 1], [702, true, 1]]);
  assert.deepEqual(faultRows(faults), [SEEDED_FAULT]);
  assert.equal(station.logMatches(/cannot be written/).length, 1, 'the error is logged once');

  const asked = Date.now();
  const exit = await station.process.stop('SIGTERM', 10000);
  const took = Date.now() - asked;
  assert.deepEqual(exit, { code: 0, signal: null }, station.log.slice(-30).join('\n'));
  assert.ok(took < 5000, `stopped in ${took} ms`);
  assert.equal(station.logMatches(/Station stopped/).length, 1);
  assert.equal(station.logMatches(/\[ERR\] .*fault record \(gunNum=2 .* could not be stored in error_record\.db before the stop and is lost/).length, 1);

  // Started again: nothing is reported twice.
  const againAt = Date.now();
  station.startStation();
  await waitFor(() => calls(cs, 'BootNotification').some((m) => m.at >= againAt), CONNECT_MS, 'the next log-in');
  await heartbeatAfter(cs, Date.now() + 3000, 'the next log-in');
  assert.equal(calls(cs, 'StartTransaction').length, 2);
  assert.equal(calls(cs, 'StopTransaction').length, 2);
  cs.assertHealthy();
});
