// Cards on the simulated reader decided by the stores alone: offline with
// LocalAuthorizeOffline, by the local authorization list (or, with the list
// disabled, by the authorization cache); in AuthenticationType 4, by the
// cards bound at the station. The stores are seeded in the sandbox through
// the station's own stores (station-auth) before the station starts;
// nothing listens at the central system's address.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Station, listPut, cachePut, bindCard } = require('./support/station');

const STARTED = /\[ChargeControl\] Normal card started channel 1/;
const DENIED_OFFLINE = /\[OfflineAuth\] All local authorization policies failed, charging denied/;
const NOT_BOUND = /\[Card\] card \S+ is not bound at the station: refused/;
const PAST = '2000-01-01T00:00:00.000Z';
const FUTURE = '2099-01-01T00:00:00.000Z';

// Each case: the configuration, the stores seeded, then the cards in the
// order presented with the decision each must get (refusals first: the
// card that starts takes the gun).
const cases = [
  {
    name: 'offline, the local list: only an Accepted entry that has not expired starts a charge',
    config: { AuthenticationType: 0, LocalAuthListEnabled: 1, LocalAuthorizeOffline: 1 },
    seed: async (root) => {
      await listPut(root, 1, '0A0B0C01', 'Blocked');
      await listPut(root, 2, '0A0B0C02', 'Accepted', PAST);
      await listPut(root, 3, '0A0B0C03', 'Expired');
      await listPut(root, 4, '0A0B0C04', 'Accepted', FUTURE);
      await cachePut(root, '0A0B0C05', 'Accepted', FUTURE); // the list decides, not the cache
    },
    cards: [
      ['0A0B0C01', DENIED_OFFLINE],
      ['0A0B0C02', DENIED_OFFLINE],
      ['0A0B0C03', DENIED_OFFLINE],
      ['0A0B0C05', DENIED_OFFLINE],
      ['0a0b0c04', STARTED],
    ],
  },
  {
    name: 'offline, the cache with the list disabled: an entry past its expiry does not start a charge',
    config: { AuthenticationType: 0, LocalAuthListEnabled: 0, LocalAuthorizeOffline: 1, AuthorizationCacheEnabled: 1 },
    seed: async (root) => {
      await cachePut(root, '0A0B0C11', 'Accepted', PAST);
      await cachePut(root, '0A0B0C12', 'Blocked');
      await cachePut(root, '0A0B0C13', 'Accepted', FUTURE);
    },
    cards: [
      ['0A0B0C11', DENIED_OFFLINE],
      ['0A0B0C12', DENIED_OFFLINE],
      ['0A0B0C13', STARTED],
    ],
  },
  {
    name: 'AuthenticationType 4: a bound card starts a charge, an unbound one does not',
    config: { AuthenticationType: 4 },
    seed: async (root) => {
      await bindCard(root, '0A0B0C21');
      await listPut(root, 1, '0A0B0C22', 'Accepted'); // listed, not bound
    },
    cards: [
      ['0A0B0C22', NOT_BOUND],
      ['0a0b0c21', STARTED],
    ],
  },
];

for (const c of cases) {
  test(c.name, async (t) => {
    const station = await Station.start({
      config: { NetType: 1, OcppURL: 'ws://127.0.0.1:1/ocpp/', ChargeId: 'CP1', AllowOfflineTxForUnknownId: 0,
        ...c.config },
      env: { STATION_CARD_GUN: '0' },
      prepare: (s) => c.seed(s.root),
    });
    t.after(() => station.stop());
    for (const [uid, decision] of c.cards) {
      const { index } = await station.presentCard(uid, decision);
      const started = station.logMatches(STARTED, index).length > 0;
      assert.equal(started, decision === STARTED, `card ${uid}`);
    }
    assert.equal(station.logMatches(STARTED).length, 1, 'one card started the gun');
  });
}
