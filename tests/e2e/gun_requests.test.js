// A connector's requests against the strict test central system and the
// simulated board: reservations walk Available, Reserved, Available; the
// station sends what TriggerMessage asks for; during a charge a remote
// start is refused, Inoperative is Scheduled for the session's end, and
// UnlockConnector stops the session and is answered from the lock; a remote
// start is charged under its idTag and a remote stop ends it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  CentralSystem, stopAfter, calls, statuses, waitForStatus, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, runningClient, pilotDuty } = require('./support/station');

test('a connector\'s requests', async (t) => {
  const cs = await CentralSystem.start();
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
  });
  stopAfter(t, station, cs);
  const client = await runningClient(cs, IDENTITY, CONNECT_MS);
  await waitForStatus(cs, 1, 'Available', 0);
  const call = (method, params) => client.call(method, params, { callTimeoutMs: 15000 });

  await t.test('ReserveNow and CancelReservation walk Available, Reserved, Available', async () => {
    // Reservation ids are signed 32-bit integers.
    for (const reservationId of [7, -5, -2147483648]) {
      const from = statuses(cs, 1).length;
      const expiryDate = new Date(Date.now() + 3600 * 1000).toISOString();
      const reserve = { connectorId: 1, expiryDate, idTag: 'R1', reservationId };
      assert.deepEqual(await call('ReserveNow', reserve), { status: 'Accepted' }, `${reservationId}`);
      await waitForStatus(cs, 1, 'Reserved', from);
      assert.deepEqual(await call('ReserveNow', reserve), { status: 'Occupied' }, `${reservationId}`);
      assert.deepEqual(await call('CancelReservation', { reservationId: reservationId + 1 }), { status: 'Rejected' },
        `${reservationId}`);
      assert.deepEqual(await call('CancelReservation', { reservationId }), { status: 'Accepted' }, `${reservationId}`);
      await waitForStatus(cs, 1, 'Available', from + 1);
      assert.deepEqual(statuses(cs, 1).slice(from), ['Reserved', 'Available'], `${reservationId}`);
    }
  });

  await t.test('TriggerMessage is answered, then the message follows', async () => {
    const cases = [
      ['BootNotification', undefined, 'BootNotification'],
      ['Heartbeat', undefined, 'Heartbeat'],
      ['StatusNotification', 2, 'StatusNotification'],
      ['MeterValues', 1, 'MeterValues'],
    ];
    for (const [requestedMessage, connectorId, action] of cases) {
      const before = calls(cs, action).length;
      const params = connectorId === undefined ? { requestedMessage } : { requestedMessage, connectorId };
      assert.deepEqual(await call('TriggerMessage', params), { status: 'Accepted' }, requestedMessage);
      const sent = await waitFor(() => calls(cs, action)[before], STEP_MS, `the triggered ${action}`);
      if (connectorId !== undefined) assert.equal(sent.payload.connectorId, connectorId, requestedMessage);
    }
    assert.deepEqual(await call('TriggerMessage', { requestedMessage: 'FirmwareStatusNotification' }),
      { status: 'NotImplemented' });
    assert.deepEqual(await call('TriggerMessage', { requestedMessage: 'StatusNotification', connectorId: 9 }),
      { status: 'Rejected' });
    assert.deepEqual(await call('GetCompositeSchedule', { connectorId: 1, duration: 60 }), { status: 'Rejected' });
  });

  await t.test('during a charge: no remote start, Inoperative scheduled, UnlockConnector stops it', async () => {
    const from = statuses(cs, 1).length;
    await station.sim('ev 0 plug');
    await waitForStatus(cs, 1, 'Preparing', from);
    await waitFor(() => pilotDuty(station) !== '1000000', 2 * STEP_MS, 'the offer');
    await station.sim('ev 0 state C');
    await waitForStatus(cs, 1, 'Charging', from);

    assert.deepEqual(await call('RemoteStartTransaction', { connectorId: 1, idTag: 'OTHER' }), { status: 'Rejected' });
    assert.deepEqual(await call('ChangeAvailability', { connectorId: 1, type: 'Inoperative' }), { status: 'Scheduled' });
    assert.equal(statuses(cs, 1).at(-1), 'Charging', 'the charge goes on');

    assert.deepEqual(await call('UnlockConnector', { connectorId: 1 }), { status: 'Unlocked' });
    await waitForStatus(cs, 1, 'Finishing', from);
    const stop = await waitFor(() => calls(cs, 'StopTransaction').at(-1), STEP_MS, 'StopTransaction');
    assert.equal(stop.payload.reason, 'UnlockCommand');
    await waitForStatus(cs, 1, 'Unavailable', from);
    await station.sim('ev 0 unplug');
    const back = statuses(cs, 1).length;
    assert.deepEqual(await call('ChangeAvailability', { connectorId: 1, type: 'Operative' }), { status: 'Accepted' });
    await waitForStatus(cs, 1, 'Available', back);
    assert.deepEqual(statuses(cs, 2).filter((s) => s === 'Unavailable'), [], 'gun 2 untouched');
    cs.assertHealthy();
  });

  await t.test('a remote start is charged under its idTag, and a remote stop ends it', async () => {
    cs.handlers.StartTransaction = () => ({ transactionId: 77, idTagInfo: { status: 'Accepted' } });
    const from = statuses(cs, 2).length;
    const starts = calls(cs, 'StartTransaction').length;
    assert.deepEqual(await call('RemoteStartTransaction', { connectorId: 2, idTag: 'TAG1' }), { status: 'Accepted' });
    await waitForStatus(cs, 2, 'Preparing', from);
    await station.sim('ev 1 plug');
    const start = await waitFor(() => calls(cs, 'StartTransaction')[starts], STEP_MS, 'StartTransaction');
    assert.equal(start.payload.connectorId, 2);
    assert.equal(start.payload.idTag, 'TAG1');
    await station.waitForLog(/Gun 2 bound transactionId: 77/, { timeoutMs: STEP_MS });

    assert.deepEqual(await call('RemoteStopTransaction', { transactionId: 76 }), { status: 'Rejected' });
    // The gun publishes the bound id at the end of its cycle.
    await waitFor(async () => (await call('RemoteStopTransaction', { transactionId: 77 })).status === 'Accepted',
      STEP_MS, 'RemoteStopTransaction 77 accepted');
    const stop = await waitFor(() => calls(cs, 'StopTransaction').find((c) => c.payload.transactionId === 77),
      STEP_MS, 'StopTransaction of 77');
    assert.equal(stop.payload.reason, 'Remote');
    assert.equal(stop.payload.idTag, 'TAG1');
    await waitForStatus(cs, 2, 'Finishing', from);
    await station.sim('ev 1 unplug');
    await waitForStatus(cs, 2, 'Available', from + 1);
    cs.assertHealthy();
  });
});
