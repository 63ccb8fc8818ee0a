// Cards on the simulated reader against the strict test central system.
// OCPP mode (AuthenticationType 0): a card on gun A costs one Authorize,
// whose answer decides (and is cached); no answer within 5 s refuses the
// card; the card that started a session stops it (Local) and another card
// does not. Offline, AllowOfflineTxForUnknownId admits an unknown card.
// Bound cards only (4): a card bound at the station starts without an
// Authorize. STATION_CARD_GUN chooses the gun the cards apply to, in place
// of the display.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const {
  CentralSystem, stopAfter, calls, statuses, waitForStatus, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, pilotDuty } = require('./support/station');

const CARD = '04A1B2C3';
const OTHER = 'FFEE0011';

function sql(station, file, statement) {
  return execFileSync('sqlite3', [path.join(station.root, 'var', 'ocpp_data', file), statement]).toString().trim();
}

function authorizes(cs) {
  return cs.stationCalls().filter((c) => c.action === 'Authorize');
}

async function startStation(t, config = {}, { connect = true } = {}) {
  const cs = await CentralSystem.start();
  const station = await Station.start({
    config: {
      NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY, AuthenticationType: 0, ...config,
    },
    env: { STATION_CARD_GUN: '0' },
  });
  stopAfter(t, station, cs);
  if (connect) {
    await cs.waitForClient(IDENTITY, CONNECT_MS);
    await waitForStatus(cs, 1, 'Available', 0, CONNECT_MS);
  }
  return { cs, station };
}

test('OCPP mode online: Authorize decides, the own card stops, another does not', async (t) => {
  const { cs, station } = await startStation(t);

  await t.test('a Blocked card does not start the gun', async () => {
    cs.handlers.Authorize = () => ({ idTagInfo: { status: 'Blocked' } });
    await station.presentCard(OTHER, /\[AuthWait\] Authorization failed, status code: 2/, STEP_MS);
    const sent = authorizes(cs);
    assert.equal(sent.length, 1);
    assert.deepEqual(sent[0].payload, { idTag: OTHER });
    assert.ok(sent[0].id.endsWith('0'), `the station's own list: ${sent[0].id}`);
    assert.deepEqual(statuses(cs, 1), ['Available'], 'no status change');
    assert.equal(sql(station, 'AuthorizationCache.db', `SELECT status FROM AuthorizationCache WHERE idTag='${OTHER}'`),
      'Blocked', 'the answer is cached');
  });

  await t.test('an Accepted card prepares the gun', async () => {
    cs.handlers.Authorize = () => ({ idTagInfo: { status: 'Accepted' } });
    // The reader takes a new card once the last one has been gone ~3 s.
    await station.presentCard(CARD, /\[ChargeControl\] Normal card started channel 1/, STEP_MS);
    const sent = authorizes(cs);
    assert.equal(sent.length, 2);
    assert.deepEqual(sent[1].payload, { idTag: CARD });
    await waitForStatus(cs, 1, 'Preparing');
  });

  await t.test('plugged in, the EV charges', async () => {
    await station.sim('ev 0 plug');
    // The EV asks for energy once the gun offers a current.
    await waitFor(() => pilotDuty(station) !== '1000000', STEP_MS, 'the offer');
    await station.sim('ev 0 state C');
    await waitForStatus(cs, 1, 'Charging');
    const start = await waitFor(() => calls(cs, 'StartTransaction')[0], STEP_MS, 'StartTransaction');
    assert.equal(start.payload.idTag, CARD);
  });

  await t.test('another card is refused and the session goes on', async () => {
    cs.handlers.Authorize = () => ({ idTagInfo: { status: 'Accepted' } });
    await station.presentCard(OTHER, /卡号不匹配/, STEP_MS);
    assert.ok(!statuses(cs, 1).includes('Finishing'));
    assert.ok(!station.log.some((line) => line.includes(OTHER) || line.includes(CARD)), 'card ids are masked');
  });

  await t.test('the same card stops the session with reason Local, without another Authorize', async () => {
    const before = authorizes(cs).length;
    const from = statuses(cs, 1).length;
    await station.presentCard(CARD, /\[ChargeControl\] Card stopped charging on channel 1/, STEP_MS);
    await waitForStatus(cs, 1, 'Finishing', from);
    assert.equal(authorizes(cs).length, before, 'no Authorize to stop the own session');
    const stop = await waitFor(() => calls(cs, 'StopTransaction')[0], STEP_MS, 'StopTransaction');
    assert.equal(stop.payload.reason, 'Local');
  });

  await t.test('unplugged, the gun is Available again', async () => {
    const from = statuses(cs, 1).length;
    await station.sim('ev 0 unplug');
    await waitForStatus(cs, 1, 'Available', from);
    cs.assertHealthy();
  });
});

test('OCPP mode online: no answer within 5 s refuses the card', async (t) => {
  const { cs, station } = await startStation(t);
  cs.handlers.Authorize = () => new Promise(() => {}); // never answers
  const from = station.log.length;
  await station.sim(`card present ${CARD}`);
  await station.waitForLog(/\[AuthWait\] Timed out after 5 seconds without authorization response/,
    { from, timeoutMs: STEP_MS });
  assert.equal(authorizes(cs).length, 1, 'the Authorize is sent once');
  assert.deepEqual(statuses(cs, 1), ['Available'], 'no Preparing');
});

test('OCPP mode offline: an unknown card starts only with AllowOfflineTxForUnknownId', async (t) => {
  const cases = [
    { allow: 0, decision: /\[OfflineAuth\] All local authorization policies failed, charging denied/, starts: false },
    { allow: 1, decision: /\[ChargeControl\] Normal card started channel 1/, starts: true },
  ];
  for (const c of cases) {
    await t.test(`AllowOfflineTxForUnknownId ${c.allow}`, async (tt) => {
      // Nothing listens at the central system's address: the station stays offline.
      const { cs, station } = await startStation(tt,
        { OcppURL: 'ws://127.0.0.1:1/ocpp/', AllowOfflineTxForUnknownId: c.allow, LocalAuthorizeOffline: 1 },
        { connect: false });
      await station.presentCard(CARD, c.decision, STEP_MS);
      const started = station.logMatches(/\[ChargeControl\] Normal card started channel 1/).length > 0;
      assert.equal(started, c.starts);
      assert.equal(authorizes(cs).length, 0, 'nothing on the wire');
    });
  }
});

test('bound cards only: a card bound at the station starts without an Authorize, another is refused', async (t) => {
  const { cs, station } = await startStation(t, { AuthenticationType: 4 });
  sql(station, 'offline_user_tags.db', 'CREATE TABLE IF NOT EXISTS offline_user_tags (idTag TEXT NOT NULL COLLATE NOCASE '
    + `UNIQUE, status TEXT, expiryDate TEXT, parentIdTag TEXT); INSERT INTO offline_user_tags VALUES ('${CARD}', `
    + "'Accepted', NULL, NULL);");
  await station.presentCard(OTHER, /is not bound at the station: refused/, STEP_MS);
  await station.presentCard(CARD, /\[ChargeControl\] Normal card started channel 1/, STEP_MS);
  await waitForStatus(cs, 1, 'Preparing');
  assert.equal(authorizes(cs).length, 0, 'no Authorize on the wire');
  cs.assertHealthy();
});
