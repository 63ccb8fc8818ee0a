// What the station does with the central system's answers, against the
// strict test central system: every idTagInfo reaches the authorization
// cache, whichever resend list sent the CALL (a remote start's own
// Authorize, the StopTransaction of a card's charge), so a card blocked at
// its stop does not start again from the cache without asking; and a
// reservation ends when its transaction starts, so the connector is
// Available after the session and the reservation can no longer be
// cancelled.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  CentralSystem, stopAfter, calls, statuses, waitForStatus, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, runningClient, pilotDuty } = require('./support/station');

const CARD = '04A1B2C3';

// The cached status of the idTag; '' while the cache holds none (or has
// no file or table yet).
function cached(station, idTag) {
  const file = path.join(station.root, 'var', 'ocpp_data', 'AuthorizationCache.db');
  if (!fs.existsSync(file)) return '';
  try {
    return execFileSync('sqlite3', ['-readonly', file, `SELECT status FROM AuthorizationCache WHERE idTag='${idTag}'`],
      { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim();
  } catch {
    return '';
  }
}

function authorizes(cs, idTag) {
  return calls(cs, 'Authorize').filter((c) => c.payload.idTag === idTag);
}

test('answers from both resend lists', async (t) => {
  const cs = await CentralSystem.start();
  const station = await Station.start({
    config: {
      NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY, AuthenticationType: 0,
      LocalPreAuthorize: 1, AuthorizationCacheEnabled: 1, AuthorizeRemoteTxRequests: 1,
    },
    env: { STATION_CARD_GUN: '0' },
  });
  stopAfter(t, station, cs);
  const client = await runningClient(cs, IDENTITY, CONNECT_MS);
  await waitForStatus(cs, 1, 'Available', 0, CONNECT_MS);
  const call = (method, params) => client.call(method, params, { callTimeoutMs: 15000 });

  await t.test('a remote start\'s own Authorize answer is cached', async () => {
    cs.handlers.Authorize = () => ({ idTagInfo: { status: 'Blocked' } });
    assert.deepEqual(await call('RemoteStartTransaction', { connectorId: 2, idTag: 'RS01' }), { status: 'Accepted' });
    const sent = await waitFor(() => authorizes(cs, 'RS01')[0], STEP_MS, 'the gun\'s Authorize');
    assert.ok(sent.id.endsWith('2'), `gun 2's own list: ${sent.id}`);
    await waitFor(() => cached(station, 'RS01') === 'Blocked', STEP_MS, 'RS01 cached Blocked');
    assert.deepEqual(statuses(cs, 2), ['Available'], 'a blocked idTag does not prepare the gun');
  });

  await t.test('a reservation ends when its transaction starts', async () => {
    cs.handlers.Authorize = () => ({ idTagInfo: { status: 'Accepted' } });
    cs.handlers.StartTransaction = () => ({ transactionId: 88, idTagInfo: { status: 'Accepted' } });
    const from = statuses(cs, 1).length;
    const expiryDate = new Date(Date.now() + 3600 * 1000).toISOString();
    assert.deepEqual(await call('ReserveNow', { connectorId: 1, expiryDate, idTag: 'R1', reservationId: 7 }),
      { status: 'Accepted' });
    await waitForStatus(cs, 1, 'Reserved', from);
    assert.deepEqual(await call('RemoteStartTransaction', { connectorId: 1, idTag: 'R1' }), { status: 'Accepted' });
    await waitForStatus(cs, 1, 'Preparing', from);
    await station.sim('ev 0 plug');
    const start = await waitFor(() => calls(cs, 'StartTransaction').find((c) => c.payload.idTag === 'R1'),
      STEP_MS, 'StartTransaction of R1');
    assert.equal(start.payload.reservationId, 7);
    await station.waitForLog(/Gun 1 bound transactionId: 88/, { timeoutMs: STEP_MS });
    assert.deepEqual(await call('CancelReservation', { reservationId: 7 }), { status: 'Rejected' },
      'the reservation ended with the start');

    await station.sim('ev 0 unplug');
    await waitFor(() => calls(cs, 'StopTransaction').find((c) => c.payload.transactionId === 88), STEP_MS,
      'StopTransaction of 88');
    await waitForStatus(cs, 1, 'Available', from + 2);
    assert.deepEqual(statuses(cs, 1).slice(from), ['Reserved', 'Preparing', 'Finishing', 'Available']);
    assert.deepEqual(await call('CancelReservation', { reservationId: 7 }), { status: 'Rejected' });
    assert.equal(statuses(cs, 1).at(-1), 'Available', 'not Reserved again');
  });

  await t.test('a card answered Blocked at its StopTransaction is asked about again', async () => {
    cs.handlers.Authorize = () => ({ idTagInfo: { status: 'Accepted' } });
    cs.handlers.StartTransaction = () => ({ transactionId: 89, idTagInfo: { status: 'Accepted' } });
    cs.handlers.StopTransaction = () => ({ idTagInfo: { status: 'Blocked' } });
    const from = statuses(cs, 1).length;
    await station.presentCard(CARD, /\[ChargeControl\] Normal card started channel 1/, STEP_MS);
    assert.equal(authorizes(cs, CARD).length, 1);
    assert.equal(cached(station, CARD), 'Accepted');
    await station.sim('ev 0 plug');
    await waitFor(() => pilotDuty(station) !== '1000000', STEP_MS, 'the offer');
    await station.sim('ev 0 state C');
    await waitForStatus(cs, 1, 'Charging', from);

    await station.presentCard(CARD, /\[ChargeControl\] Card stopped charging on channel 1/, STEP_MS);
    const stop = await waitFor(() => calls(cs, 'StopTransaction').find((c) => c.payload.transactionId === 89),
      STEP_MS, 'StopTransaction of 89');
    assert.equal(stop.payload.reason, 'Local');
    await waitFor(() => cached(station, CARD) === 'Blocked', STEP_MS, 'the card cached Blocked');
    await station.sim('ev 0 unplug');
    await waitForStatus(cs, 1, 'Available', from + 1);

    // LocalPreAuthorize would take a cached Accepted as it stands: the
    // blocked card costs an Authorize, whose answer refuses it.
    cs.handlers.Authorize = () => ({ idTagInfo: { status: 'Blocked' } });
    const before = statuses(cs, 1).length;
    await station.presentCard(CARD, /\[AuthWait\] Authorization failed, status code: 2/, STEP_MS);
    assert.equal(authorizes(cs, CARD).length, 2, 'the central system was asked');
    assert.equal(station.logMatches(/Authorization cache hit/).length, 0);
    assert.deepEqual(statuses(cs, 1).slice(before), [], 'the gun stays Available');
    cs.assertHealthy();
  });
});
