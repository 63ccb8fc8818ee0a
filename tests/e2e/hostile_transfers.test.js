// File transfers against hostile servers on loopback, asked for by the
// strict test central system: every RFC 3339 retrieveDate form is taken
// and acted on at its instant, and one far ahead holds back no diagnostics
// upload; a server sending 2 bytes a second ends in DownloadFailed at the
// overall deadline (shortened for the test) with the connectors held only
// while the download runs; an FTP location with "@" in its path sends
// nothing to the host the path seems to name; a 302 whose body is an image
// is a failed download and nothing is staged; forty failed diagnostics
// uploads leave /var/Upload_log within its bound; a Reset during a
// download does not start it again beyond its attempts (it is reported
// DownloadFailed after the restart), and a request sent during a download
// outlives a Reset and runs at its date.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const {
  CentralSystem, calls, statusReports, waitForStatus, IDENTITY, CONNECT_MS,
} = require('./support/central_system');
const { Station, waitFor, runningClient } = require('./support/station');
const { FileServer } = require('./support/file_servers');

const IMAGE = Buffer.concat([Buffer.from('\x7fELF'), Buffer.alloc(4000, 1), Buffer.from('_OCPP'), Buffer.alloc(100, 2)]);
const DEADLINE_S = 8;  // STATION_TRANSFER_DEADLINE_S: the production deadline is 30 s + 2048 s
const UPLOAD_KEEP = 4;  // the upload folder's bound: archives, and 8 MiB
const UPLOAD_BYTES = 8 * 1024 * 1024;

function statuses(cs, action, from = 0) {
  return calls(cs, action).filter((c) => c.at >= from).map((c) => c.payload.status);
}

function ask(client, method, params) {
  return client.call(method, params, { callTimeoutMs: 20000 });
}

// A date-time `ms` from now, to the whole second: "…Z" without a fraction,
// or the same instant at +01:00.
function dateIn(ms, offset = false) {
  const at = new Date(Math.ceil((Date.now() + ms) / 1000) * 1000);
  if (!offset) return { text: at.toISOString().replace('.000Z', 'Z'), at: at.getTime() };
  const local = new Date(at.getTime() + 3600000).toISOString().replace('.000Z', '+01:00');
  return { text: local, at: at.getTime() };
}

// A port on 127.0.0.1 that counts the connections it is offered.
async function countingPort() {
  const server = net.createServer((socket) => {
    server.connections += 1;
    socket.destroy();
  });
  server.connections = 0;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

test('file transfers against hostile servers', async (t) => {
  const cs = await CentralSystem.start();
  const http = await FileServer.start('http');
  const ftp = await FileServer.start('ftp', { users: ['diag:S3cretPw'] });
  const other = await countingPort();
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY, Sn: 'ABC123' },
    env: { TZ: 'UTC', STATION_TRANSFER_DEADLINE_S: String(DEADLINE_S) },
  });
  t.after(async () => {
    try {
      await station.stop();
    } finally {
      await Promise.all([cs.close(), http.stop(), ftp.stop(), new Promise((resolve) => other.close(resolve))]);
    }
  });
  const staged = path.join(station.root, 'var', 'Download', 'app');
  const uploadLog = path.join(station.root, 'var', 'Upload_log');
  http.put('fw.bin', IMAGE);
  let client = await runningClient(cs, IDENTITY, CONNECT_MS);

  await t.test('every RFC 3339 retrieveDate is taken and acted on at its instant', async () => {
    for (const offset of [false, true]) {
      const date = dateIn(5000, offset);
      const from = Date.now();
      assert.deepEqual(await ask(client, 'UpdateFirmware',
        { location: http.url('/missing.bin'), retrieveDate: date.text, retries: 0 }), {}, date.text);
      await waitFor(() => statuses(cs, 'FirmwareStatusNotification', from).length === 2, 30000, date.text);
      assert.deepEqual(statuses(cs, 'FirmwareStatusNotification', from), ['Downloading', 'DownloadFailed']);
      const downloading = calls(cs, 'FirmwareStatusNotification').find((c) => c.at >= from);
      assert.ok(downloading.at >= date.at, `${date.text}: not before its instant`);
    }
  });

  await t.test('a request far ahead holds back no diagnostics upload', async () => {
    assert.deepEqual(await ask(client, 'UpdateFirmware',
      { location: http.url('/fw.bin'), retrieveDate: '2099-01-01T00:00:00Z' }), {});
    const from = Date.now();
    const answer = await ask(client, 'GetDiagnostics', { location: ftp.url('/up', 'diag:S3cretPw'), retries: 0 });
    assert.match(answer.fileName, /^Logs_ABC123_/);
    await waitFor(() => statuses(cs, 'DiagnosticsStatusNotification', from).length === 2, 30000, 'the upload');
    assert.deepEqual(statuses(cs, 'DiagnosticsStatusNotification', from), ['Uploading', 'Uploaded']);
    assert.ok(fs.existsSync(path.join(ftp.root, 'up', answer.fileName)));
  });

  await t.test('a server sending 2 bytes a second fails at the deadline; the guns are held only meanwhile', async () => {
    const from = Date.now();
    const reports = [1, 2].map((connectorId) => statusReports(cs, connectorId).length);
    assert.deepEqual(await ask(client, 'UpdateFirmware',
      { location: http.url('/slow/fw.bin'), retrieveDate: '2020-01-01T00:00:00Z', retries: 0 }), {});
    // Production needs 2078 s for this, the test's bound DEADLINE_S; the
    // image would take 2050 s at 2 bytes a second.
    await waitFor(() => statuses(cs, 'FirmwareStatusNotification', from).length === 2, 120000, 'the end');
    assert.deepEqual(statuses(cs, 'FirmwareStatusNotification', from), ['Downloading', 'DownloadFailed']);
    const [downloading, failed] = calls(cs, 'FirmwareStatusNotification').filter((c) => c.at >= from);
    assert.ok(failed.at - downloading.at >= DEADLINE_S * 1000 - 1000, 'not before the deadline');
    for (const [i, connectorId] of [1, 2].entries()) {
      const held = await waitForStatus(cs, connectorId, 'Unavailable', reports[i]);
      assert.ok(held.at >= downloading.at - 1000, `connector ${connectorId} held for the download`);
      await waitForStatus(cs, connectorId, 'Available', reports[i] + 1);
    }
    assert.ok(!fs.existsSync(staged) && !fs.existsSync(`${staged}.temp`));
    assert.deepEqual(http.log().filter((line) => line.includes('/slow/')), ['GET /slow/fw.bin'], 'tried once');
  });

  await t.test('an "@" in an FTP path names no host: nothing reaches the second port', async () => {
    const folder = `upload/john@127.0.0.1:${other.address().port}`;
    fs.mkdirSync(path.join(ftp.root, folder), { recursive: true });
    const from = Date.now();
    const answer = await ask(client, 'GetDiagnostics',
      { location: ftp.url(`/${folder}/`, 'diag:S3cretPw'), retries: 0 });
    await waitFor(() => statuses(cs, 'DiagnosticsStatusNotification', from).length === 2, 30000, 'the upload');
    assert.deepEqual(statuses(cs, 'DiagnosticsStatusNotification', from), ['Uploading', 'Uploaded']);
    assert.ok(fs.existsSync(path.join(ftp.root, folder, answer.fileName)));
    assert.equal(other.connections, 0, 'the host named in the path got nothing');
    assert.deepEqual(ftp.log(), ['LOGIN diag S3cretPw', 'LOGIN diag S3cretPw']);
    assert.equal(station.logMatches(/S3cretPw/).length, 0, 'no password in the log');
  });

  await t.test('a 302 whose body is an image is a failed download and nothing is staged', async () => {
    const from = Date.now();
    assert.deepEqual(await ask(client, 'UpdateFirmware',
      { location: http.url('/redirect/fw.bin'), retrieveDate: '2020-01-01T00:00:00Z', retries: 0 }), {});
    await waitFor(() => statuses(cs, 'FirmwareStatusNotification', from).length === 2, 30000, 'the download');
    assert.deepEqual(statuses(cs, 'FirmwareStatusNotification', from), ['Downloading', 'DownloadFailed']);
    assert.ok(!fs.existsSync(staged) && !fs.existsSync(`${staged}.temp`), 'nothing staged');
    assert.equal(station.process.exited, null, 'no restart');
  });

  await t.test('forty failed diagnostics uploads leave the upload folder within its bound', async () => {
    const closed = net.createServer();
    await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const { port } = closed.address();
    await new Promise((resolve) => closed.close(resolve));
    let last = 0;
    for (let i = 0; i < 40; i++) {
      last = Date.now();
      const answer = await ask(client, 'GetDiagnostics', { location: `ftp://127.0.0.1:${port}/up`, retries: 0 });
      assert.match(answer.fileName, /^Logs_ABC123_/, `request ${i}`);
    }
    await waitFor(() => statuses(cs, 'DiagnosticsStatusNotification', last).includes('UploadFailed'), 30000,
      'the last upload');
    const files = fs.readdirSync(uploadLog).filter((name) => !name.startsWith('.'));
    const bytes = files.reduce((sum, name) => sum + fs.statSync(path.join(uploadLog, name)).size, 0);
    assert.ok(files.length <= UPLOAD_KEEP, files.join(' '));
    assert.ok(bytes <= UPLOAD_BYTES, `${bytes} bytes`);
  });

  // A Reset during a download: the station restarts (its process ends,
  // as a power cycle would) and the test starts it again.
  async function resetAndRestart() {
    assert.deepEqual(await ask(client, 'Reset', { type: 'Hard' }), { status: 'Accepted' });
    await waitFor(() => station.process.exited, 60000, 'the reboot');
    const restarted = Date.now();
    await station.restart();
    client = await runningClient(cs, IDENTITY, CONNECT_MS);
    return restarted;
  }

  await t.test('a Reset during a download does not start it again beyond its attempts', async () => {
    const from = Date.now();
    assert.deepEqual(await ask(client, 'UpdateFirmware',
      { location: http.url('/slow/fw.bin?once'), retrieveDate: '2020-01-01T00:00:00Z', retries: 0 }), {});
    await waitFor(() => statuses(cs, 'FirmwareStatusNotification', from).length === 1, 30000, 'Downloading');
    const restarted = await resetAndRestart();
    await waitFor(() => statuses(cs, 'FirmwareStatusNotification', restarted).length === 1, 60000, 'the outcome');
    assert.deepEqual(statuses(cs, 'FirmwareStatusNotification', restarted), ['DownloadFailed'], 'given up, said so');
    for (const connectorId of [1, 2]) await waitForStatus(cs, connectorId, 'Available', 0);
    assert.deepEqual(http.log().filter((line) => line.includes('?once')), ['GET /slow/fw.bin?once'], 'fetched once');
  });

  await t.test('a request sent during a download is stored: it outlives a Reset and runs at its date', async () => {
    const from = Date.now();
    assert.deepEqual(await ask(client, 'UpdateFirmware',
      { location: http.url('/slow/fw.bin?replaced'), retrieveDate: '2020-01-01T00:00:00Z', retries: 0 }), {});
    await waitFor(() => statuses(cs, 'FirmwareStatusNotification', from).length === 1, 30000, 'Downloading');
    const later = dateIn(20000);
    assert.deepEqual(await ask(client, 'UpdateFirmware',
      { location: http.url('/missing.bin?after'), retrieveDate: later.text, retries: 0 }), {});
    const restarted = await resetAndRestart();
    await waitFor(() => statuses(cs, 'FirmwareStatusNotification', restarted).length === 2, 60000,
      'the request sent during the download');
    assert.deepEqual(statuses(cs, 'FirmwareStatusNotification', restarted), ['Downloading', 'DownloadFailed']);
    assert.ok(calls(cs, 'FirmwareStatusNotification').find((c) => c.at >= restarted).at >= later.at, 'at its date');
    assert.deepEqual(http.log().filter((line) => /replaced|after/.test(line)),
      ['GET /slow/fw.bin?replaced', 'GET /missing.bin?after'], 'the interrupted download is not started again');
  });

  cs.assertHealthy();
});
