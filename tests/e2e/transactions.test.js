// A whole free-mode charge against the strict test central system, with the
// simulated meter counting what the EV draws: StartTransaction with the
// meter start, the start sample, periodic MeterValues while charging, and
// StopTransaction with the meter stop, its reason and its Transaction.End
// values; the order row in Orders.db complete and settled. And a Reset
// during a charge, which stops it with the reset's reason before the
// simulated reboot.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const {
  CentralSystem, stopAfter, calls, statuses, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, runningClient, orderRows, pilotDuty } = require('./support/station');

const SAMPLE_S = 5;

function orderRow(station) {
  return execFileSync('sqlite3', [path.join(station.root, 'var', 'ocpp_data', 'Orders.db'),
    'select orderNum, cardId, gunNum, meterStartValue, meterEndValue, stopReason, payFlag from Order_Table'],
  { encoding: 'utf8' }).trim();
}

// Ends the charge by pulling the cable under load (the EV still in state
// C, the contactor closed): the contactor opens at once.
async function unplugEv(station) {
  assert.equal(await station.sim('gpio get 7'), '1', 'still charging when the cable is pulled');
  await station.sim('ev 0 unplug');
  await waitFor(async () => (await station.sim('gpio get 7')) === '0', STEP_MS, 'the contactor open');
}

test('a free-mode charge is reported whole and its order settled', async (t) => {
  const cs = await CentralSystem.start();
  cs.handlers.StartTransaction = () => ({ transactionId: 4242, idTagInfo: { status: 'Accepted' } });
  const station = await Station.start({
    config: {
      NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY,
      MeterValueSampleInterval: SAMPLE_S,
      MeterValuesSampledData: 'Energy.Active.Import.Register,Current.Import',
    },
    simCommands: ['meter 0 max 16'],
  });
  stopAfter(t, station, cs);
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitFor(() => statuses(cs, 1).includes('Available'), CONNECT_MS, 'connector 1 Available');

  await station.sim('ev 0 plug');
  const start = await waitFor(() => calls(cs, 'StartTransaction')[0], STEP_MS, 'StartTransaction');
  assert.equal(start.payload.idTag, 'actsru');
  assert.equal(start.payload.connectorId, 1);
  assert.ok(Number.isInteger(start.payload.meterStart));
  const startSample = await waitFor(() => calls(cs, 'MeterValues')[0], STEP_MS, 'the start sample');
  assert.equal(startSample.payload.meterValue[0].sampledValue[0].context, 'Sample.Periodic');

  await waitFor(() => pilotDuty(station) !== '1000000', STEP_MS, 'the offer');
  await station.sim('ev 0 state C');
  await waitFor(() => statuses(cs, 1).includes('Charging'), STEP_MS, 'Charging');
  const charging = Date.now();
  const periodic = await waitFor(() => {
    const found = calls(cs, 'MeterValues').filter((c) => c.at >= charging && c.payload.transactionId === 4242);
    return found.length >= 3 ? found : null;
  }, STEP_MS, 'three periodic MeterValues');
  for (let i = 1; i < periodic.length; i++) {
    const gap = Date.parse(periodic[i].payload.meterValue[0].timestamp) -
      Date.parse(periodic[i - 1].payload.meterValue[0].timestamp);
    assert.ok(Math.abs(gap - SAMPLE_S * 1000) < 1000, `periodic samples ${gap} ms apart`);
  }
  const currents = periodic[periodic.length - 1].payload.meterValue[0].sampledValue
    .filter((v) => v.measurand === 'Current.Import');
  assert.deepEqual(currents.map((v) => v.phase), ['L1', 'L2', 'L3']);
  assert.ok(Number(currents[0].value) > 5, `the EV draws current: ${currents[0].value} A`);

  await waitFor(async () => {
    const shown = await station.sim('meter 0 show');
    const wh = /energy=(\d+)/.exec(shown);
    return wh && Number(wh[1]) > start.payload.meterStart;
  }, STEP_MS, 'the meter counting up');
  await unplugEv(station);
  const stop = await waitFor(() => calls(cs, 'StopTransaction')[0], STEP_MS, 'StopTransaction');
  assert.equal(stop.payload.transactionId, 4242);
  assert.equal(stop.payload.reason, 'EVDisconnected');
  assert.equal(stop.payload.idTag, 'actsru');
  assert.ok(stop.payload.meterStop > start.payload.meterStart, 'energy was delivered');
  const end = stop.payload.transactionData[0];
  assert.equal(end.timestamp, stop.payload.timestamp);
  const register = end.sampledValue.find((v) => v.measurand === 'Energy.Active.Import.Register');
  assert.equal(register.context, 'Transaction.End');
  assert.equal(Number(register.value), stop.payload.meterStop / 1000);

  await waitFor(() => statuses(cs, 1).slice(-1)[0] === 'Available', STEP_MS, 'Available again');
  await waitFor(() => orderRow(station).endsWith('|1'), STEP_MS, 'the order settled');
  assert.equal(orderRow(station),
    `4242|actsru|1|${start.payload.meterStart}|${stop.payload.meterStop}|1|1`);
  assert.equal(calls(cs, 'StartTransaction').length, 1);
  assert.equal(calls(cs, 'StopTransaction').length, 1);
  cs.assertHealthy();
});

test('a Reset during a charge stops the transaction with its reason before the reboot', async (t) => {
  const cs = await CentralSystem.start();
  cs.handlers.StartTransaction = () => ({ transactionId: 77, idTagInfo: { status: 'Accepted' } });
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
  });
  stopAfter(t, station, cs);
  const client = await runningClient(cs, IDENTITY, CONNECT_MS);
  await station.sim('ev 0 plug');
  await waitFor(() => pilotDuty(station) !== '1000000', STEP_MS, 'the offer');
  await station.sim('ev 0 state C');
  await waitFor(() => statuses(cs, 1).includes('Charging'), STEP_MS, 'Charging');
  await waitFor(() => calls(cs, 'StartTransaction').length === 1, STEP_MS, 'StartTransaction');

  const from = statuses(cs, 1).length;
  assert.deepEqual(await client.call('Reset', { type: 'Hard' }), { status: 'Accepted' });
  // The EV keeps drawing: the offer goes at once, the gun waits 5 s for
  // the EV to leave state C, then finishes and reports the stop.
  await waitFor(() => statuses(cs, 1).slice(from).includes('SuspendedEVSE'), STEP_MS, 'SuspendedEVSE');
  assert.equal(pilotDuty(station), '1000000');
  const stop = await waitFor(() => calls(cs, 'StopTransaction')[0], STEP_MS, 'StopTransaction');
  assert.equal(stop.payload.transactionId, 77);
  assert.equal(stop.payload.reason, 'HardReset');
  assert.ok(statuses(cs, 1).slice(from).includes('Finishing'));
  const exited = await waitFor(() => station.process.exited, STEP_MS, 'the reboot');
  assert.equal(exited.code, 99, 'the host build ends as a reboot');
  const commands = fs.readFileSync(path.join(station.root, 'var', 'log', 'commands.log'), 'utf8');
  assert.equal(commands.split('\n').filter((line) => line === 'reboot').length, 1);
  assert.equal(await station.sim('gpio get 7'), '0', 'the contactor open before the reboot');
  const rows = await orderRows(station.root);
  assert.deepEqual(rows.map((r) => [r.orderNum, r.stopReason]), [[77, 2]]);
  cs.assertHealthy();
});
