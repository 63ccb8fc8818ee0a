// The central system's requests against the strict test central system:
// every request of the station's table gets one schema-valid answer, from
// the station or, for a connector's request, from that connector's gun;
// a Reset during a charge is answered, stops the charge with its reason,
// ends in the recorded reboot, and the station comes back on the same
// sandbox and logs in again.
//
// Modules that are not built yet answer through their stand-ins (a
// failure, or a CALLERROR "NotImplemented"); for their requests the test
// asks only for a schema-valid answer, so it holds as they are plugged in.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CentralSystem } = require('./support/central_system');
const { Station, waitFor, runningClient } = require('./support/station');

const IDENTITY = 'CP1';
const CONNECT_MS = 60000;
const STEP_MS = 30000; // one step of the charging flow on a loaded machine

// The answer to a CALL: { result } or { error } (the CALLERROR's code).
async function ask(client, method, params) {
  try {
    return { result: await client.call(method, params, { callTimeoutMs: 10000 }) };
  } catch (error) {
    if (!error.rpcErrorCode) throw error;
    return { error: error.rpcErrorCode };
  }
}


function escape(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

test('the central system\'s requests', async (t) => {
  const cs = await CentralSystem.start();
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY, Sn: 'ABC123' },
  });
  t.after(async () => {
    await station.stop();
    await cs.close();
  });
  const client = await runningClient(cs, IDENTITY, CONNECT_MS);

  await t.test('station-wide requests are answered by the station as the schemas allow', async () => {
    const cases = [
      ['ChangeAvailability', { connectorId: 0, type: 'Inoperative' }, { result: { status: 'Accepted' } }],
      ['ChangeAvailability', { connectorId: 7, type: 'Operative' }, { result: { status: 'Rejected' } }],
      ['ChangeAvailability', { connectorId: 0, type: 'Operative' }, { result: { status: 'Accepted' } }],
      ['DataTransfer', { vendorId: 'price', data: '1' }, { result: { status: 'Accepted' } }],
      ['DataTransfer', { vendorId: 'Price', data: '1' }, { result: { status: 'UnknownVendorId' } }],
      ['DataTransfer', { vendorId: 'qrcode', data: 'https://pay.example.com/' }, { result: { status: 'Accepted' } }],
      ['DataTransfer', { vendorId: 'Disp_Update', data: 'sftp://h/disp.bin' }, { result: { status: 'Rejected' } }],
      ['RemoteStopTransaction', { transactionId: 999 }, { result: { status: 'Rejected' } }],
      ['RemoteStopTransaction', { transactionId: 0 }, { result: { status: 'Rejected' } }], // no gun holds 0
      ['CancelReservation', { reservationId: 0 }, { result: { status: 'Rejected' } }],
      ['UnlockConnector', { connectorId: 5 }, { result: { status: 'NotSupported' } }],
      ['RemoteStartTransaction', { connectorId: 0, idTag: 'T1' }, { result: { status: 'Rejected' } }],
      ['ReserveNow', { connectorId: 0, expiryDate: '2030-01-01T00:00:00.000Z', idTag: 'T1', reservationId: 3 },
        { result: { status: 'Rejected' } }],
      ['CancelReservation', { reservationId: 55 }, { result: { status: 'Rejected' } }],
      ['Reset', { type: 'Hard' }, null], // last, below
    ];
    for (const [method, params, expected] of cases) {
      if (!expected) continue;
      assert.deepEqual(await ask(client, method, params), expected, `${method} ${JSON.stringify(params)}`);
    }
    // Answers that depend on modules plugged in later: only one, schema-valid.
    const later = [
      ['ChangeConfiguration', { key: 'HeartbeatInterval', value: '900' }],
      ['GetConfiguration', {}],
      ['ClearCache', {}],
      ['GetDiagnostics', { location: 'ftp://127.0.0.1/up/' }],
      ['UpdateFirmware', { location: 'http://127.0.0.1/fw.bin', retrieveDate: '2030-01-01T00:00:00.000Z' }],
      ['GetLocalListVersion', {}],
      ['SendLocalList', { listVersion: 5, updateType: 'Full',
        localAuthorizationList: [{ idTag: 'ABC', idTagInfo: { status: 'Accepted' } }] }],
      ['SendLocalList', { listVersion: 6, updateType: 'Differential', localAuthorizationList: [{ idTag: 'ABC' }] }],
      ['DataTransfer', { vendorId: 'Disp_Update', data: 'http://127.0.0.1/disp.bin' }],
      ['TriggerMessage', { requestedMessage: 'Heartbeat' }],
      ['GetCompositeSchedule', { connectorId: 1, duration: 60 }],
      ['ClearChargingProfile', {}],
      ['SetChargingProfile', { connectorId: 1, csChargingProfiles: { chargingProfileId: 1, stackLevel: 0,
        chargingProfilePurpose: 'TxDefaultProfile', chargingProfileKind: 'Absolute',
        chargingSchedule: { chargingRateUnit: 'A', chargingSchedulePeriod: [{ startPeriod: 0, limit: 16 }] } } }],
    ];
    for (const [method, params] of later) {
      const answer = await ask(client, method, params);
      assert.ok(answer.result || answer.error, `${method} answered`);
    }
    cs.assertHealthy();
  });

  await t.test('a connector\'s request is answered by its gun', async () => {
    const cases = [
      ['RemoteStartTransaction', { connectorId: 1, idTag: 'T1' }, 1],
      ['UnlockConnector', { connectorId: 2 }, 2],
      ['ReserveNow', { connectorId: 2, expiryDate: '2030-01-01T00:00:00.000Z', idTag: 'T1', reservationId: 3 }, 2],
      ['ChangeAvailability', { connectorId: 2, type: 'Inoperative' }, 2],
    ];
    for (const [method, params, gun] of cases) {
      const from = station.log.length;
      const answer = await ask(client, method, params);
      assert.ok(answer.result || answer.error, `${method} answered`);
      const id = cs.messages.filter((m) => m.outbound).map((m) => JSON.parse(m.text))
        .filter((m) => m[0] === 2 && m[2] === method).pop()[1];
      await station.waitForLog(new RegExp(`gun ${gun} received message: code=2 action=${method} messageId=${escape(id)}`),
        { from, timeoutMs: 5000 });
      const answers = cs.messages.filter((m) => !m.outbound).map((m) => JSON.parse(m.text))
        .filter((m) => m[0] !== 2 && m[1] === id);
      assert.equal(answers.length, 1, `${method} answered once`);
    }
    cs.assertHealthy();
  });

  await t.test('Reset during a charge stops it, reboots, and the station comes back', async () => {
    const stationCalls = (action) => cs.stationCalls().filter((c) => c.action === action);
    const statusOf = (connectorId) => stationCalls('StatusNotification')
      .filter((c) => c.payload.connectorId === connectorId).map((c) => c.payload.status);
    const from = statusOf(1).length;
    await station.sim('ev 0 plug');
    const start = await waitFor(() => stationCalls('StartTransaction').at(-1), STEP_MS, 'StartTransaction');
    await waitFor(() => fs.readFileSync(path.join(station.root, 'sys', 'class', 'pwm', 'pwmchip3', 'pwm0',
      'duty_cycle'), 'utf8').trim() !== '1000000', STEP_MS, 'the offer');
    await station.sim('ev 0 state C');
    await waitFor(() => statusOf(1).slice(from).includes('Charging'), STEP_MS, 'Charging');

    const boots = stationCalls('BootNotification').length;
    assert.deepEqual(await ask(client, 'Reset', { type: 'Soft' }), { result: { status: 'Accepted' } });
    const stop = await waitFor(() => stationCalls('StopTransaction').at(-1), STEP_MS, 'StopTransaction');
    assert.equal(stop.payload.reason, 'SoftReset');
    assert.equal(stop.payload.transactionId, cs.transactions.idOf(start.payload), 'the transaction the central system gave');
    assert.equal(start.payload.connectorId, 1);
    await station.waitForLog(/\[Reset\] Soft flow complete, rebooting/, { timeoutMs: 20000 }).catch((e) => {
      if (!station.process.exited) throw e;
    });
    const exited = await waitFor(() => station.process.exited, 20000, 'the station to reboot');
    assert.equal(exited.code, 99, 'the reboot stand-in ends the process with 99');
    assert.ok(station.log.some((line) => /\[Reset\] Soft flow complete, rebooting/.test(line)));
    const commands = fs.readFileSync(path.join(station.root, 'var', 'log', 'commands.log'), 'utf8');
    assert.match(commands, /^reboot$/m);

    station.startStation();
    await waitFor(() => cs.stationCalls().filter((c) => c.action === 'BootNotification').length > boots,
      CONNECT_MS, 'a BootNotification after the reboot');
    await runningClient(cs, IDENTITY, CONNECT_MS);
    cs.assertHealthy();
  });
});
