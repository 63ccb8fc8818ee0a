// Power loss in the middle of a live charge, against the strict test
// central system: the EV draws current, the contactor is closed and the
// order is open when the station is killed with SIGKILL, several Wh after
// its last saved running values. Started again on the same sandbox, the
// station closes that order with the reason Reboot and its meter's reading
// at the restart (no energy lost) before anything else, reports it once the
// central system accepts the
// BootNotification (StartTransaction and StopTransaction for an order made
// offline, StopTransaction alone when its start was reported), settles the
// row, and sends nothing again, also after a further restart. An ordinary
// run with charges never creates the daily log file Logs.db.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const {
  CentralSystem, stopAfter, calls, heartbeatAfter, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, holdsFor, orderRows, pilotDuty } = require('./support/station');

const REBOOT = 6; // the stop reason index of Reboot

function transactionCalls(cs, from = 0) {
  return cs.stationCalls().filter((c) => c.at >= from &&
    (c.action === 'StartTransaction' || c.action === 'StopTransaction'));
}

function dataFile(station, name) {
  return path.join(station.root, 'var', 'ocpp_data', name);
}

// The running values of the order as stored (NULL as "").
function storedRunningValues(station) {
  return execFileSync('sqlite3', [dataFile(station, 'Orders.db'),
    'select meterEndValue, chargeTime from Order_Table order by rowid desc limit 1'], { encoding: 'utf8' }).trim();
}

function meterEnergy(station) {
  return station.sim('meter 0 show').then((shown) => Number(/energy=(\d+)/.exec(shown)[1]));
}

async function centralSystem(transactionId) {
  const cs = await CentralSystem.start();
  cs.handlers.BootNotification = () => ({ status: 'Accepted', currentTime: new Date().toISOString(), interval: 1 });
  cs.handlers.StartTransaction = () => ({ transactionId, idTagInfo: { status: 'Accepted' } });
  cs.handlers.StopTransaction = () => ({ idTagInfo: { status: 'Accepted' } });
  return cs;
}

// online: the central system is there when the charge starts; dropped: it
// goes away during the charge, before the power fails.
const CASES = [
  { name: 'the central system present', transactionId: 801, online: true, dropped: false },
  { name: 'the central system gone after the start was reported', transactionId: 802, online: true, dropped: true },
  { name: 'a charge made offline', transactionId: 803, online: false, dropped: false },
];

for (const c of CASES) {
  test(`power loss during a live charge, ${c.name}: the order is closed with Reboot and reported once`, async (t) => {
    const cs = await centralSystem(c.transactionId);
    if (!c.online) await cs.close();
    const station = await Station.start({
      config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
      simCommands: ['meter 0 max 16'],
    });
    stopAfter(t, station, cs);
    await station.waitForLog(/gun 1 status: Available/, { timeoutMs: CONNECT_MS });
    if (c.online) {
      await waitFor(() => calls(cs, 'StatusNotification').some((m) => m.payload.connectorId === 1 &&
        m.payload.status === 'Available'), CONNECT_MS, 'connector 1 reported Available');
    }

    // A live charge: the offer taken, the contactor closed, the EV drawing.
    await station.sim('ev 0 plug');
    await waitFor(() => pilotDuty(station) !== '1000000', STEP_MS, 'the offer');
    await station.sim('ev 0 state C');
    await waitFor(async () => (await station.sim('gpio get 7')) === '1', STEP_MS, 'the contactor');
    await station.waitForLog(/gun 1 status: Charging/, { timeoutMs: STEP_MS });
    const [order] = await waitFor(async () => {
      const rows = await orderRows(station.root);
      return rows.length === 1 && (!c.online || rows[0].orderNum === c.transactionId) ? rows : null;
    }, STEP_MS, 'the open order');
    if (c.dropped) {
      const from = station.log.length;
      await cs.close();
      await station.waitForLog(/Connection (lost|closed by the central system)/, { from, timeoutMs: STEP_MS });
    }
    // The running values are written while it charges, with or without a transactionId.
    const running = await waitFor(() => {
      const values = storedRunningValues(station);
      return /^\d+\|\d+$/.test(values) ? values : null;
    }, STEP_MS, 'the running values stored');
    // Energy drawn beyond the saved running values, as in the minute
    // between two of them.
    const saved = Number(running.split('|')[0]);
    await waitFor(async () => (await meterEnergy(station)) > Math.max(saved, order.meterStartValue) + 10, STEP_MS,
      'energy drawn since the running values were saved');
    assert.equal(calls(cs, 'StopTransaction').length, 0);

    await station.process.stop('SIGKILL');
    const atKill = await meterEnergy(station);
    const [killed] = await orderRows(station.root);
    assert.deepEqual([killed.endTime, killed.payFlag], ['', 0], 'the order was open when the power failed');
    assert.equal(`${killed.meterEndValue}`, running.split('|')[0]);
    // The contactor drops out with the supply; the driver takes the car
    // away while the station is dark.
    await station.sim('gpio set 7 0');
    await station.sim('ev 0 state B');
    await station.sim('ev 0 unplug');
    const atRestart = await meterEnergy(station);

    if (!c.online || c.dropped) await cs.listen();
    const restartedAt = Date.now();
    station.startStation();
    await station.waitForLog(/\[resume_after_power_loss\] finalized 1 reboot orders on startup/,
      { timeoutMs: CONNECT_MS });
    const [closed] = await orderRows(station.root);
    assert.equal(closed.stopReason, REBOOT);
    assert.notEqual(closed.endTime, '');
    assert.ok(closed.endTime > killed.startTime, `${closed.endTime} after ${killed.startTime}`);
    // The meter's reading at the restart, not the last saved value.
    assert.ok(atRestart >= atKill && atRestart > killed.meterEndValue + 10, `${atRestart} after ${killed.meterEndValue}`);
    assert.ok(Math.abs(closed.meterEndValue - atRestart) <= 2, `closed at ${closed.meterEndValue}, meter ${atRestart}`);
    assert.equal(closed.chargeWatt, closed.meterEndValue - closed.meterStartValue);
    assert.ok(station.logMatches(new RegExp(`gun 1 meter reads ${closed.meterEndValue} Wh at the restart`)).length === 1);

    const expected = c.online ? ['StopTransaction'] : ['StartTransaction', 'StopTransaction'];
    await waitFor(() => transactionCalls(cs, restartedAt).length >= expected.length, CONNECT_MS,
      `${expected.join(' and ')} after the restart`);
    const sent = transactionCalls(cs, restartedAt);
    assert.deepEqual(sent.map((m) => m.action), expected);
    const boot = calls(cs, 'BootNotification').filter((m) => m.at >= restartedAt)[0];
    assert.ok(sent[0].at >= boot.at, 'nothing before the log-in');
    if (!c.online) {
      assert.deepEqual(sent[0].payload, {
        connectorId: 1, idTag: 'actsru', meterStart: killed.meterStartValue, timestamp: killed.startTime,
      });
    }
    const stop = sent.at(-1).payload;
    assert.deepEqual(
      [stop.transactionId, stop.reason, stop.meterStop, stop.timestamp, stop.idTag],
      [c.transactionId, 'Reboot', closed.meterEndValue, closed.endTime, 'actsru']);

    await waitFor(async () => (await orderRows(station.root))[0].payFlag === 1, STEP_MS, 'the order settled');
    assert.deepEqual((await orderRows(station.root)).map((r) => [r.orderNum, r.stopReason, r.payFlag]),
      [[c.transactionId, REBOOT, 1]]);
    await heartbeatAfter(cs, Date.now() + 3000, 'the upload');
    assert.equal(transactionCalls(cs, restartedAt).length, expected.length, 'each step once');
    assert.equal(calls(cs, 'StartTransaction').length, 1, 'the start reported once in all');

    // A further start on the same sandbox has nothing to close or report.
    await station.process.stop();
    const againAt = Date.now();
    station.startStation();
    await waitFor(() => calls(cs, 'BootNotification').some((m) => m.at >= againAt), CONNECT_MS, 'the next log-in');
    await heartbeatAfter(cs, Date.now() + 3000, 'the next log-in');
    assert.equal(transactionCalls(cs, againAt).length, 0);
    assert.equal(station.logMatches(/finalized \d+ reboot orders/).length, 0);

    assert.equal(fs.existsSync(dataFile(station, 'Logs.db')), false, 'no daily log file from an ordinary run');
    cs.assertHealthy();
  });
}

test('a power-loss resume whose idTag is refused: one Authorize, the resume ends', async (t) => {
  const cs = await centralSystem(811);
  cs.handlers.Authorize = () => ({ idTagInfo: { status: 'Invalid' } });
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
    simCommands: ['meter 0 max 16'],
  });
  stopAfter(t, station, cs);
  await waitFor(() => calls(cs, 'StatusNotification').some((m) => m.payload.connectorId === 1 &&
    m.payload.status === 'Available'), CONNECT_MS, 'connector 1 reported Available');
  // A free-mode charge, cut by a power loss with the EV left plugged in.
  await station.sim('ev 0 plug');
  await waitFor(() => pilotDuty(station) !== '1000000', STEP_MS, 'the offer');
  await station.sim('ev 0 state C');
  await station.waitForLog(/gun 1 status: Charging/, { timeoutMs: STEP_MS });
  await waitFor(async () => (await orderRows(station.root))[0]?.orderNum === 811, STEP_MS, 'the open order');
  await station.process.stop('SIGKILL');
  await station.sim('gpio set 7 0');
  await station.sim('ev 0 state B');
  // Back in OCPP mode, resuming after a power loss: the resume asks for its idTag.
  await station.configure({ AuthenticationType: 0, ResumeAfterPowerLoss: 1 });

  const restartedAt = Date.now();
  station.startStation();
  await waitFor(() => calls(cs, 'Authorize').some((c) => c.at >= restartedAt), CONNECT_MS, 'the resume\'s Authorize');
  await holdsFor(() => {
    const authorizes = calls(cs, 'Authorize').filter((c) => c.at >= restartedAt).length;
    return authorizes === 1 || `${authorizes} Authorize`;
  }, 30000, 'the refused resume');
  assert.equal(station.logMatches(/\[resume_after_power_loss\] gun 1 .* rejected .*: the resume ends/).length, 1);
  assert.deepEqual(calls(cs, 'Authorize').filter((c) => c.at >= restartedAt).map((c) => c.payload), [{ idTag: 'actsru' }]);
  // Its charge stays closed: reported stopped with Reboot, nothing started again.
  assert.deepEqual(transactionCalls(cs, restartedAt).map((m) => [m.action, m.payload.reason]), [['StopTransaction', 'Reboot']]);
  assert.equal(await station.sim('gpio get 7'), '0', 'the contactor stays open');
  cs.assertHealthy();
});
