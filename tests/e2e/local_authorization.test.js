// The local authorization list and the authorization cache through the
// central system's requests, against the strict test central system:
// SendLocalList "Full" and "Differential" (adds, updates and removes),
// GetLocalListVersion after each, and ClearCache. The stores are read
// back from the sandbox through the station's own stores (station-auth).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { CentralSystem } = require('./support/central_system');
const { Station, runningClient, localList, cachePut, cacheCount } = require('./support/station');

const IDENTITY = 'CP1';
const CONNECT_MS = 60000;

function info(status, more = {}) {
  return { idTagInfo: { status, ...more } };
}

// What the list holds, by idTag: [status, expiryDate, parentIdTag].
function byIdTag(list) {
  return Object.fromEntries(list.entries.map((e) => [e.idTag, [e.status, e.expiryDate, e.parentIdTag]]));
}

test('SendLocalList, GetLocalListVersion and ClearCache reach the stores', async (t) => {
  const cs = await CentralSystem.start();
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
    prepare: async (s) => {
      await cachePut(s.root, 'CACHED-1', 'Accepted', '2099-01-01T00:00:00.000Z');
      await cachePut(s.root, 'CACHED-2', 'Blocked');
    },
  });
  t.after(async () => {
    await station.stop();
    await cs.close();
  });
  const client = await runningClient(cs, IDENTITY, CONNECT_MS);
  const call = (method, params) => client.call(method, params, { callTimeoutMs: 10000 });
  const version = async () => (await call('GetLocalListVersion', {})).listVersion;

  await t.test('without a list the version is 0', async () => {
    assert.equal(await version(), 0);
  });

  await t.test('a Full list replaces everything; of two letter cases the later wins', async () => {
    const answer = await call('SendLocalList', {
      listVersion: 3, updateType: 'Full', localAuthorizationList: [
        { idTag: 'abc', ...info('Accepted') },
        { idTag: 'ABC', ...info('Blocked') },
        { idTag: 'KEEP', ...info('Accepted', { expiryDate: '2099-01-01T00:00:00.000Z', parentIdTag: 'GROUP' }) },
        { idTag: 'OLD', ...info('Accepted') },
        { idTag: 'GONE' }, // no idTagInfo: nothing to store in a full list
      ],
    });
    assert.deepEqual(answer, { status: 'Accepted' });
    assert.equal(await version(), 3);
    const list = await localList(station.root);
    assert.equal(list.listVersion, 3);
    assert.deepEqual(byIdTag(list), {
      ABC: ['Blocked', null, null],
      KEEP: ['Accepted', '2099-01-01T00:00:00.000Z', 'GROUP'],
      OLD: ['Accepted', null, null],
    });
  });

  await t.test('a Differential update adds, updates and removes, keeping the rest', async () => {
    const answer = await call('SendLocalList', {
      listVersion: 4, updateType: 'Differential', localAuthorizationList: [
        { idTag: 'NEW', ...info('Accepted') },
        { idTag: 'abc', ...info('Accepted', { expiryDate: '2098-06-01T00:00:00.000Z' }) },
        { idTag: 'old' },
      ],
    });
    assert.deepEqual(answer, { status: 'Accepted' });
    assert.equal(await version(), 4);
    assert.deepEqual(byIdTag(await localList(station.root)), {
      abc: ['Accepted', '2098-06-01T00:00:00.000Z', null],
      KEEP: ['Accepted', '2099-01-01T00:00:00.000Z', 'GROUP'],
      NEW: ['Accepted', null, null],
    });
  });

  await t.test('a Differential update that is not newer is refused and changes nothing', async () => {
    const before = await localList(station.root);
    for (const listVersion of [4, 2]) {
      const answer = await call('SendLocalList', {
        listVersion, updateType: 'Differential', localAuthorizationList: [{ idTag: 'KEEP' }],
      });
      assert.deepEqual(answer, { status: 'VersionMismatch' }, `version ${listVersion}`);
    }
    assert.equal(await version(), 4);
    assert.deepEqual(await localList(station.root), before);
  });

  await t.test('a Full list without entries empties the list under its version', async () => {
    assert.deepEqual(await call('SendLocalList', { listVersion: 7, updateType: 'Full' }), { status: 'Accepted' });
    assert.equal(await version(), 7);
    assert.deepEqual(await localList(station.root), { listVersion: 7, entries: [] });
  });

  await t.test('ClearCache empties the authorization cache', async () => {
    assert.equal(await cacheCount(station.root), 2);
    assert.deepEqual(await call('ClearCache', {}), { status: 'Accepted' });
    assert.equal(await cacheCount(station.root), 0);
  });

  cs.assertHealthy();
});
