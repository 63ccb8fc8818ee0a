// File transfers against the strict test central system and real servers
// on loopback: GetDiagnostics uploads an archive to an FTP server (a user
// whose password holds '@') that opens, holds every file of the data
// folder as var/ocpp_data/<file> with consistent databases and no secret,
// is named without ':', and reports Uploaded, or UploadFailed with a
// wrong password; a display image goes through the display's update
// loader and becomes the display's version, while a loader that leaves it
// unanswered ends InstallationFailed with the version kept; a 404 gives
// DownloadFailed and an image signed by an untrusted key
// InstallationFailed, the running image staying; a retrieveDate ahead
// delays the download and a second UpdateFirmware replaces the first; the
// image comes over HTTPS with a self-signed certificate that the test's
// own CA bundle trusts, is staged, the station restarts, and "Installed"
// follows the next accepted BootNotification once.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const {
  CentralSystem, calls, statusReports, waitForStatus, IDENTITY, CONNECT_MS,
} = require('./support/central_system');
const { Station, waitFor, delay, runningClient } = require('./support/station');
const { FileServer, selfSignedCertificate, signingKey, sign } = require('./support/file_servers');

const IMAGE = Buffer.concat([Buffer.from('\x7fELF'), Buffer.alloc(4000, 1), Buffer.from('_OCPP'), Buffer.alloc(100, 2)]);
const DEFAULT_SECRETS = ['590318', '246071'];  // the factory operator and charge passwords in Storage.db

function statuses(cs, action, from = 0) {
  return calls(cs, action).filter((c) => c.at >= from).map((c) => c.payload.status);
}

async function ask(client, method, params) {
  return client.call(method, params, { callTimeoutMs: 20000 });
}

test('file transfers: diagnostics, display image, firmware across the restart', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'station-transfer-'));
  const tls = selfSignedCertificate(work);
  const trusted = signingKey(work, 'trusted');
  const stranger = signingKey(work, 'stranger');
  const cs = await CentralSystem.start();
  const ftp = await FileServer.start('ftp', { users: ['diag:p@ss'] });
  const http = await FileServer.start('http');
  const https = await FileServer.start('https', { tls });
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY, Sn: 'ABC123' },
    env: { TZ: 'UTC' },
    prepare: async (s) => {
      fs.mkdirSync(path.join(s.root, 'etc', 'ssl', 'certs'), { recursive: true });
      fs.copyFileSync(tls.cert, path.join(s.root, 'etc', 'ssl', 'certs', 'ca-certificates.crt'));
      fs.mkdirSync(path.join(s.root, 'var', 'ocpp_data'), { recursive: true });
      fs.copyFileSync(trusted.pub, path.join(s.root, 'var', 'ocpp_data', 'firmware_keys.pem'));
    },
  });
  t.after(async () => {
    try {
      await station.stop();
    } finally {
      await Promise.all([cs.close(), ftp.stop(), http.stop(), https.stop()]);
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
  const uploadLog = path.join(station.root, 'var', 'Upload_log');
  const staged = path.join(station.root, 'var', 'Download', 'app');
  let client = await runningClient(cs, IDENTITY, CONNECT_MS);

  await t.test('GetDiagnostics uploads a consistent archive without secrets to FTP', async () => {
    const from = Date.now();
    const answer = await ask(client, 'GetDiagnostics', { location: ftp.url('/up', 'diag:p@ss') });
    // No ':' in the name: FTP servers refuse it.
    assert.match(answer.fileName, /^Logs_ABC123_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}Z\.tar$/);
    await waitFor(() => statuses(cs, 'DiagnosticsStatusNotification', from).length === 2, 20000, 'the upload');
    assert.deepEqual(statuses(cs, 'DiagnosticsStatusNotification', from), ['Uploading', 'Uploaded']);
    assert.deepEqual(ftp.log(), ['LOGIN diag p@ss']);
    const archive = path.join(ftp.root, 'up', answer.fileName);
    // Every file of the data folder as var/ocpp_data/<file>, but the
    // console's users and the databases' journals.
    const listed = execFileSync('tar', ['-tf', archive], { encoding: 'utf8' }).split('\n').filter(Boolean);
    const data = path.join(station.root, 'var', 'ocpp_data');
    const expected = fs.readdirSync(data, { withFileTypes: true })
      .filter((e) => e.isFile() && !e.name.startsWith('web_users.db') && !/-(wal|shm|journal)$/.test(e.name))
      .map((e) => `var/ocpp_data/${e.name}`).sort();
    assert.deepEqual(listed, expected);
    assert.ok(!fs.existsSync(path.join(data, 'Logs.db')), 'the event log writes nothing: its gate is closed');
    for (const db of ['Storage.db', 'Orders.db', 'Update_Firmware.db']) {
      assert.ok(listed.includes(`var/ocpp_data/${db}`), listed.join(' '));
    }
    const bytes = fs.readFileSync(archive).toString('latin1');
    for (const secret of [...DEFAULT_SECRETS, 'p@ss']) assert.ok(!bytes.includes(secret), secret);
    const unpacked = path.join(work, 'unpacked');
    fs.mkdirSync(unpacked);
    execFileSync('tar', ['-xf', archive, '-C', unpacked]);
    for (const db of ['Storage.db', 'Orders.db']) {
      assert.equal(execFileSync('sqlite3', [path.join(unpacked, 'var', 'ocpp_data', db), 'pragma integrity_check'],
        { encoding: 'utf8' }).trim(), 'ok', db);
    }
    assert.equal(execFileSync('sqlite3', [path.join(unpacked, 'var', 'ocpp_data', 'Storage.db'),
      "select OpeartorPwd || '|' || ChargePwd || '|' || passwd || '|' || Sn from STORAGE_File_Url_Table"],
    { encoding: 'utf8' }).trim(), '|||ABC123', 'the passwords blanked');
    assert.deepEqual(fs.readdirSync(uploadLog), [], 'what went is removed');
  });

  await t.test('a refused FTP login fails the upload and keeps the archive', async () => {
    const from = Date.now();
    const answer = await ask(client, 'GetDiagnostics', { location: ftp.url('/up', 'diag:wrong'), retries: 0 });
    await waitFor(() => statuses(cs, 'DiagnosticsStatusNotification', from).length === 2, 20000, 'the upload');
    assert.deepEqual(statuses(cs, 'DiagnosticsStatusNotification', from), ['Uploading', 'UploadFailed']);
    assert.deepEqual(fs.readdirSync(uploadLog), [answer.fileName]);
    assert.equal(station.logMatches(/wrong|p@ss/).length, 0, 'no password in the log');
  });

  await t.test('a display image goes to the display; one the loader leaves unanswered fails and the version stays', async () => {
    const storage = path.join(station.root, 'var', 'ocpp_data', 'Storage.db');
    const dispVersion = () => execFileSync('sqlite3',
      ['-cmd', '.timeout 5000', storage, 'SELECT DispVersion FROM STORAGE_File_Url_Table']).toString().trim();
    for (const [mode, file, last, version] of [
      ['answer', 'V2.0_DISP.bin', 'Installed', 'V2.0_DISP.bin'],
      ['silent', 'V3.0_DISP.bin', 'InstallationFailed', 'V2.0_DISP.bin']]) {
      assert.match(await station.sim(`display loader ${mode}`), /^ok/);
      http.put(file, 'display image');
      http.put(`${file}.sig`, sign(trusted.key, 'display image'));
      const from = Date.now();
      const payload = { vendorId: 'Disp_Update', data: http.url(`/${file}`) };
      assert.deepEqual(await ask(client, 'DataTransfer', payload), { status: 'Accepted' });
      await waitFor(() => statuses(cs, 'FirmwareStatusNotification', from).length === 5, 30000, `the display update (${mode})`);
      assert.deepEqual(statuses(cs, 'FirmwareStatusNotification', from),
        ['Downloading', 'Downloaded', 'Installing', 'Installing', last], mode);
      await waitFor(() => dispVersion() === version, 5000, `DispVersion ${version} (${mode})`);
      assert.ok(!fs.existsSync(path.join(station.root, 'var', 'Download', 'app_disp')));
    }
  });

  await t.test('a 404 and an untrusted signature fail, and the running image stays', async () => {
    https.put('stranger.bin', IMAGE);
    https.put('stranger.bin.sig', sign(stranger.key, IMAGE));
    for (const [file, expected] of [['/missing.bin', ['Downloading', 'DownloadFailed']],
      ['/stranger.bin', ['Downloading', 'Downloaded', 'Installing', 'InstallationFailed']]]) {
      const from = Date.now();
      await ask(client, 'UpdateFirmware',
        { location: https.url(file), retrieveDate: '2020-01-01T00:00:00.000Z', retries: 0 });
      await waitFor(() => statuses(cs, 'FirmwareStatusNotification', from).length === expected.length, 20000, file);
      assert.deepEqual(statuses(cs, 'FirmwareStatusNotification', from), expected, file);
      assert.ok(!fs.existsSync(staged), file);
    }
    assert.equal(station.process.exited, null, 'no restart');
    // The guns were held Unavailable for each attempt and are Available again.
    for (const connectorId of [1, 2]) {
      await waitForStatus(cs, connectorId, 'Available', statusReports(cs, connectorId).length - 1, 10000);
      assert.ok(statusReports(cs, connectorId).some((r) => r.status === 'Unavailable'), `connector ${connectorId}`);
    }
  });

  await t.test('a later date delays the download, a second request replaces the first, Installed after the restart',
    async () => {
      https.put('a.bin', IMAGE);
      https.put('b.bin', IMAGE);
      https.put('b.bin.sig', sign(trusted.key, IMAGE));
      const hour = new Date(Date.now() + 3600000).toISOString();
      const soon = new Date(Date.now() + 5000).toISOString();
      const from = Date.now();
      await ask(client, 'UpdateFirmware', { location: https.url('/a.bin'), retrieveDate: hour });
      await ask(client, 'UpdateFirmware', { location: https.url('/b.bin?v=2'), retrieveDate: soon });
      await waitFor(() => statuses(cs, 'FirmwareStatusNotification', from).length === 3, 20000, 'the download');
      // What came before the date, by the times the central system took
      // it (however long the requests above took on a loaded machine).
      const early = (c) => c.at >= from && c.at < Date.parse(soon);
      assert.deepEqual(calls(cs, 'FirmwareStatusNotification').filter(early), [], 'nothing before the date');
      assert.deepEqual(calls(cs, 'StatusNotification').filter((c) => early(c) && c.payload.status === 'Unavailable'),
        [], 'no gun held before the date');
      const downloading = calls(cs, 'FirmwareStatusNotification').find((c) => c.at >= from);
      assert.ok(downloading.at >= Date.parse(soon), 'not before its date');
      assert.deepEqual(statuses(cs, 'FirmwareStatusNotification', from), ['Downloading', 'Downloaded', 'Installing']);
      const exited = await waitFor(() => station.process.exited, 20000, 'the restart');
      assert.equal(exited.code, 99, 'the station restarts to install the staged image');
      assert.deepEqual(https.log().filter((line) => /[ab]\.bin/.test(line)), ['GET /b.bin?v=2', 'GET /b.bin.sig?v=2']);
      assert.deepEqual(fs.readFileSync(staged), IMAGE);

      const restarted = Date.now();
      await station.restart();
      client = await runningClient(cs, IDENTITY, CONNECT_MS);
      await waitFor(() => statuses(cs, 'FirmwareStatusNotification', restarted).length >= 1, 10000, 'Installed');
      await delay(1000);
      assert.deepEqual(statuses(cs, 'FirmwareStatusNotification', restarted), ['Installed']);
      const boot = calls(cs, 'BootNotification').filter((c) => c.at >= restarted)[0];
      const installed = calls(cs, 'FirmwareStatusNotification').filter((c) => c.at >= restarted)[0];
      assert.ok(boot.at <= installed.at, 'after the BootNotification');
      const tables = execFileSync('sqlite3', [path.join(station.root, 'var', 'ocpp_data', 'Update_Firmware.db'),
        "select name from sqlite_master where type='table'"], { encoding: 'utf8' });
      assert.ok(!/UPdate_log/.test(tables), tables);
    });

  cs.assertHealthy();
});
