// Faults on the simulated board seen from the central system: a tripped
// breaker faults its connector with PowerSwitchFailure, and a contactor
// whose feedback stays open while charging stops the transaction, a card
// reader gone silent faults both connectors with ReaderFailure; each fault
// is one row of the station's fault file.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const {
  CentralSystem, stopAfter, calls, statusReports, waitForStatus, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, pilotDuty } = require('./support/station');

// The fault file's rows as "gunNum|errorCode|errorDescription".
function faultRows(station) {
  try {
    return execFileSync('sqlite3', [path.join(station.root, 'var', 'ocpp_data', 'error_record.db'),
      'select gunNum, errorCode, errorDescription from Error_Record_Table order by rowid'],
    { encoding: 'utf8' }).trim().split('\n').filter((line) => line !== '');
  } catch {
    return [];  // not created yet
  }
}

async function startStation(t) {
  const cs = await CentralSystem.start();
  cs.handlers.StartTransaction = () => ({ transactionId: 77, idTagInfo: { status: 'Accepted' } });
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
  });
  stopAfter(t, station, cs);
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitForStatus(cs, 1, 'Available');
  return { cs, station };
}

test('a tripped breaker faults its connector and is recorded once', async (t) => {
  const { cs, station } = await startStation(t);
  await station.sim('gpio set 42 1');
  const faulted = await waitForStatus(cs, 1, 'Faulted');
  assert.equal(faulted.errorCode, 'PowerSwitchFailure');
  await waitFor(() => faultRows(station).length === 1, STEP_MS, 'the fault record');
  assert.deepEqual(faultRows(station), ['1|7|Disj. decl']);
  // The row may be read before the log line that came first is.
  await station.waitForLog(/New GUN_ERROR Error_Record\.gunNum =1, errCode=7,/);
  assert.equal(station.logMatches(/New GUN_ERROR Error_Record\.gunNum =1, errCode=7,/).length, 1);
  assert.ok(statusReports(cs, 2).every((s) => s.status === 'Available'), 'connector 2 untouched');

  const from = statusReports(cs, 1).length;
  await station.sim('gpio set 42 0');
  await waitForStatus(cs, 1, 'Available', from);
  assert.deepEqual(faultRows(station), ['1|7|Disj. decl']);
  cs.assertHealthy();
});

test('a contactor that stays open while charging stops the transaction', async (t) => {
  const { cs, station } = await startStation(t);
  await station.sim('ev 0 plug');
  await waitFor(() => calls(cs, 'StartTransaction')[0], STEP_MS, 'StartTransaction');
  await waitFor(() => pilotDuty(station) !== '1000000', STEP_MS, 'the offer');
  await station.sim('ev 0 state C');
  await waitForStatus(cs, 1, 'Charging').catch((error) => {
    throw new Error(`${error.message}; statuses ${JSON.stringify(statusReports(cs, 1))}; ` +
      `faults ${faultRows(station)}`);
  });
  const from = statusReports(cs, 1).length;
  await station.sim('feedback 0 stuck1');
  const stop = await waitFor(() => calls(cs, 'StopTransaction')[0], STEP_MS, 'StopTransaction');
  assert.equal(stop.payload.transactionId, 77);
  const faulted = await waitForStatus(cs, 1, 'Faulted', from);
  assert.equal(faulted.errorCode, 'PowerSwitchFailure');
  await waitFor(() => faultRows(station).includes('1|10|Defaut contacteur'), STEP_MS, 'the contactor record');

  await station.sim('feedback 0 follow');
  await station.sim('ev 0 unplug');
  await waitForStatus(cs, 1, 'Available', from);
  assert.equal(calls(cs, 'StopTransaction').length, 1);
  assert.deepEqual(faultRows(station).filter((r) => r.endsWith('Defaut contacteur')), ['1|10|Defaut contacteur']);
  cs.assertHealthy();
});

test('a card reader silent for 6 s faults both connectors and is one station record', async (t) => {
  const { cs, station } = await startStation(t);
  await waitForStatus(cs, 2, 'Available');
  const from = [1, 2].map((connectorId) => statusReports(cs, connectorId).length);
  const silent = Date.now();
  await station.sim('card silent');
  for (const connectorId of [1, 2]) {
    const faulted = await waitForStatus(cs, connectorId, 'Faulted', from[connectorId - 1]);
    assert.equal(faulted.errorCode, 'ReaderFailure', `connector ${connectorId}`);
  }
  assert.ok(Date.now() - silent >= 5000, 'the reader counts as failed only after about 6 s of silence');
  await waitFor(() => faultRows(station).length === 1, STEP_MS, 'the fault record');
  assert.deepEqual(faultRows(station), ['0|11|Erreur comm. lecteur RFID']);
  assert.equal(station.logMatches(/New PILE_ERROR Error_Record\.gunNum =0, errCode=11,/).length, 1);
  const time = execFileSync('sqlite3', [path.join(station.root, 'var', 'ocpp_data', 'error_record.db'),
    'select startTime from Error_Record_Table'], { encoding: 'utf8' }).trim();
  assert.ok(Math.abs(Date.parse(time) - Date.now()) < 60000, `the record's time: ${time}`);

  const back = [1, 2].map((connectorId) => statusReports(cs, connectorId).length);
  await station.sim('card answer');
  for (const connectorId of [1, 2]) await waitForStatus(cs, connectorId, 'Available', back[connectorId - 1]);
  assert.deepEqual(faultRows(station), ['0|11|Erreur comm. lecteur RFID']);
  cs.assertHealthy();
});
