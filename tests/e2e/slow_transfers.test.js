// A slow file server and a Reset, asked for by the strict test central
// system, with the station's own deadlines (no test bound): a server that
// sends 2 bytes a second and announces 327,680 bytes ends in
// DownloadFailed at the deadline of that size (30 s + 10 s), not at the
// 64 MiB one (2078 s), the connectors held only meanwhile; a Reset during
// a slow download defers the next attempt by its retryInterval counted
// from the restart, and no connector is held while it waits.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  CentralSystem, calls, statusReports, waitForStatus, IDENTITY, CONNECT_MS,
} = require('./support/central_system');
const { Station, waitFor, runningClient } = require('./support/station');
const { FileServer } = require('./support/file_servers');

const ANNOUNCED = 327680;  // 10 s at the slowest rate a transfer is given time for (32 KiB/s)
const DEADLINE_S = 30 + 10;  // the connection time-out and those 10 s
// Well beyond the restart and log-in (about 20 s): an attempt made at the
// log-in is told from one that waited its interval.
const RETRY_INTERVAL_S = 40;

function statuses(cs, action, from = 0) {
  return calls(cs, action).filter((c) => c.at >= from).map((c) => c.payload.status);
}

function ask(client, method, params) {
  return client.call(method, params, { callTimeoutMs: 20000 });
}

test('a slow server and a Reset hold the connectors no longer than they must', async (t) => {
  const cs = await CentralSystem.start();
  const http = await FileServer.start('http');
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY, Sn: 'ABC123' },
    env: { TZ: 'UTC' },
  });
  t.after(async () => {
    try {
      await station.stop();
    } finally {
      await Promise.all([cs.close(), http.stop()]);
    }
  });
  assert.equal({ ...process.env, ...station.started.env }.STATION_TRANSFER_DEADLINE_S, undefined,
    'the station\'s own deadlines, no test bound');
  http.put('fw.bin', Buffer.alloc(ANNOUNCED, 1));
  let client = await runningClient(cs, IDENTITY, CONNECT_MS);

  await t.test('2 bytes a second end at the deadline of the size announced, the connectors held meanwhile',
    async () => {
      const from = Date.now();
      const reports = [1, 2].map((connectorId) => statusReports(cs, connectorId).length);
      assert.deepEqual(await ask(client, 'UpdateFirmware',
        { location: http.url('/slow/fw.bin'), retrieveDate: '2020-01-01T00:00:00Z', retries: 0 }), {});
      await waitFor(() => statuses(cs, 'FirmwareStatusNotification', from).length === 2,
        (DEADLINE_S + 60) * 1000, 'the end of the download');
      assert.deepEqual(statuses(cs, 'FirmwareStatusNotification', from), ['Downloading', 'DownloadFailed']);
      const [downloading, failed] = calls(cs, 'FirmwareStatusNotification').filter((c) => c.at >= from);
      const took = failed.at - downloading.at;
      assert.ok(took >= (DEADLINE_S - 1) * 1000, `not before the deadline: ${took} ms`);
      assert.ok(took <= (DEADLINE_S + 20) * 1000, `the announced size's deadline, not the 64 MiB one: ${took} ms`);
      assert.equal(station.logMatches(
        new RegExp(`The server announces ${ANNOUNCED} bytes: the transfer's deadline is ${DEADLINE_S} s`)).length, 1);
      for (const [i, connectorId] of [1, 2].entries()) {
        const held = await waitForStatus(cs, connectorId, 'Unavailable', reports[i]);
        assert.ok(held.at >= downloading.at - 1000, `connector ${connectorId} held for the download`);
        const released = await waitForStatus(cs, connectorId, 'Available', reports[i] + 1);
        assert.ok(released.at >= failed.at - 1000, `connector ${connectorId} held until its end`);
      }
      const staged = path.join(station.root, 'var', 'Download', 'app');
      assert.ok(!fs.existsSync(staged) && !fs.existsSync(`${staged}.temp`));
    });

  await t.test('a Reset during a slow download: the next attempt waits its retryInterval after the restart',
    async () => {
      const from = Date.now();
      assert.deepEqual(await ask(client, 'UpdateFirmware', {
        location: http.url('/slow/fw.bin?reset'), retrieveDate: '2020-01-01T00:00:00Z',
        retries: 1, retryInterval: RETRY_INTERVAL_S,
      }), {});
      await waitFor(() => statuses(cs, 'FirmwareStatusNotification', from).length === 1, 30000, 'Downloading');
      assert.deepEqual(await ask(client, 'Reset', { type: 'Hard' }), { status: 'Accepted' });
      await waitFor(() => station.process.exited, 60000, 'the reboot');
      // The next attempt fails at once: what it fetches is gone.
      fs.rmSync(path.join(http.root, 'fw.bin'));
      const restarted = Date.now();
      await station.restart();
      client = await runningClient(cs, IDENTITY, CONNECT_MS);
      await waitFor(() => statuses(cs, 'FirmwareStatusNotification', restarted).length === 2,
        (RETRY_INTERVAL_S + 60) * 1000, 'the next attempt');
      assert.deepEqual(statuses(cs, 'FirmwareStatusNotification', restarted), ['Downloading', 'DownloadFailed']);
      const next = calls(cs, 'FirmwareStatusNotification').find((c) => c.at >= restarted);
      assert.ok(next.at >= restarted + RETRY_INTERVAL_S * 1000,
        `no sooner than retryInterval after the restart: ${next.at - restarted} ms`);
      assert.ok(next.at <= restarted + (RETRY_INTERVAL_S + 30) * 1000,
        `the interval counted from the restart, once: ${next.at - restarted} ms`);
      assert.deepEqual(http.log().filter((line) => line.includes('?reset')),
        ['GET /slow/fw.bin?reset', 'GET /slow/fw.bin?reset'], 'one attempt before the Reset, one after');
      for (const connectorId of [1, 2]) {
        const waiting = statusReports(cs, connectorId).filter((r) => r.at >= restarted && r.at < next.at - 1000);
        assert.ok(waiting.length > 0 && waiting.every((r) => r.status === 'Available'),
          `connector ${connectorId} not held while the retry waits: ${JSON.stringify(waiting)}`);
        await waitForStatus(cs, connectorId, 'Available', statusReports(cs, connectorId).length - 1);
      }
    });

  cs.assertHealthy();
});
