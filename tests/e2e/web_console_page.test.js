// The console page in headless Chromium (Debian's, driven by
// playwright-core) against a running station: log-in on the station, every
// panel, a setting stored and shown again after a restart, uploads, the
// runtime log, and the page's behaviour with a silent station. Screenshots
// of each panel go to <build>/test-artifacts/console/.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const { Station, waitFor, BUILD } = require('./support/station');
const { webPort, DEFAULT_PASSWORDS, loginPauseOver } = require('./support/console');

const ARTIFACTS = path.join(BUILD, 'test-artifacts', 'console');
const PANELS = ['overview', 'basic', 'network', 'time', 'password', 'ocpp', 'power', 'orders', 'faults', 'upgrade', 'logs'];

// Debian's Chromium, headless, on a fresh profile; it never fetches anything of its own.
async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'console-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return { context, profile };
}

function storedColumn(station, table, column) {
  return execFileSync('sqlite3', [path.join(station.root, 'var', 'ocpp_data', 'Storage.db'),
    `SELECT ${column} FROM ${table}`], { encoding: 'utf8' }).trim();
}

test('the console page in a real browser', async (t) => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const station = await Station.start();
  const { context, profile } = await launchBrowser();
  t.after(async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
    await station.stop();
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  // What the page sends on its WebSocket, and its HTTP requests.
  const sent = [];
  const received = [];
  const requests = [];
  let socket = null;  // the messages of the page's latest WebSocket: { sent, received }
  page.on('websocket', (ws) => {
    const own = { sent: [], received: [] };
    socket = own;
    ws.on('framesent', (frame) => {
      sent.push(String(frame.payload));
      own.sent.push(String(frame.payload));
    });
    ws.on('framereceived', (frame) => {
      received.push(String(frame.payload));
      own.received.push(String(frame.payload));
    });
  });
  page.on('request', (request) => requests.push({ method: request.method(), url: request.url(),
    type: request.headers()['content-type'] }));
  const shot = (name) => page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
  const sentOf = (type) => sent.map((s) => JSON.parse(s)).filter((m) => m.type === type);
  const oplog = () => page.textContent('#oplog');

  let port = await webPort(station);
  // Loads the page (French at first) and switches it to English.
  const open = async () => {
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.waitForSelector('#conn.on');
    assert.equal(await page.getAttribute('html', 'lang'), 'fr');
    await page.click('#login .lang-btn');
  };
  // Logs in and waits for the reads the page makes at a log-in (the open
  // panel's, then the overview's: basic, network, OCPP keys, power). The
  // station answers in order, so once the power settings are in no answer
  // of the log-in is still to come: one that came after a field was filled
  // would put the station's value back into it.
  const logIn = async (user, password = DEFAULT_PASSWORDS[user]) => {
    const from = socket.received.length;
    await page.fill('#login-user', user);
    await page.fill('#login-pass', password);
    await page.click('#login-btn');
    await page.waitForSelector('#login', { state: 'hidden', timeout: 20000 });
    await waitFor(() => socket.received.slice(from).some((text) => /^\{"type":"(power_management_data|get_power_management)"/.test(text)),
      20000, 'the reads of the log-in');
  };
  const showPanel = async (name) => {
    await page.click(`#nav [data-panel=${name}]`);
    await page.waitForSelector(`#panel-${name}:not(.hidden)`);
  };
  // Opens a panel and waits for the read it does on opening.
  const showPanelRead = async (name) => {
    await page.evaluate((n) => { document.querySelector(`#status-${n}`).textContent = ''; }, name);
    await showPanel(name);
    await page.waitForFunction((n) => document.querySelector(`#status-${n}`).textContent === 'read successful', name);
  };
  const restartStation = async () => {
    await station.restart();
    port = await webPort(station);
    await open();
  };

  await t.test('the page opens on its log-in form and asks for the OCPP keys at once', async () => {
    await open();
    assert.ok(await page.isVisible('#login'));
    await waitFor(() => station.process.lines.stdout.includes('{"type":"get_all_ocpp_configuration"}'), 10000,
      'the station to print the request it received');
    // That read comes before the log-in, so the station refuses it: the OCPP panel holds the offline list.
    await waitFor(async () => (await oplog()).includes('Showing offline factory values'), 10000, 'the offline list');
    assert.equal(await page.locator('#ocpp-keys input').count(), 51);
    await shot('login');
  });

  await t.test('a wrong password is refused', async () => {
    const from = station.log.length;
    await page.fill('#login-user', 'admin');
    await page.fill('#login-pass', 'bad');
    await page.click('#login-btn');
    await page.waitForFunction(() => document.querySelector('#login-error').textContent === 'Invalid username or password');
    assert.ok(await page.isVisible('#login'));
    // The station lets this address log in again after a pause.
    await loginPauseOver(station, from);
  });

  await t.test('an administrator opens every panel', async () => {
    await logIn('admin');
    assert.ok(await page.isVisible('#nav-logs'));
    for (const name of PANELS) {
      await showPanel(name);
      await page.waitForTimeout(300); // let the panel's answers arrive before the picture
      await shot(`panel-${name}`);
    }
  });

  await t.test('once logged in, the OCPP panel lists the 53 keys of the station', async () => {
    await showPanelRead('ocpp');
    assert.equal(await page.textContent('#ocpp-source'), 'Values read from the station');
    assert.equal(await page.locator('#ocpp-keys input').count(), 53);
    assert.ok(await page.isDisabled('#ocpp-keys input[data-key="NumberOfConnectors"]'));
  });

  await t.test('an OCPP write without edits sends no items and gets "applied"', async () => {
    const before = sentOf('set_all_ocpp_configuration').length;
    await page.click('#ocpp-write');
    await waitFor(() => sentOf('set_all_ocpp_configuration').length > before, 5000, 'the write');
    assert.deepEqual(sentOf('set_all_ocpp_configuration').at(-1).items, []);
    await waitFor(async () => /Message received: \{"type":"set_all_ocpp_configuration","success":true,"message":"applied"\}/
      .test(await oplog()), 5000, 'the answer in the operation log');
  });

  await t.test('an edited OCPP key is sent alone and saved; a value its rule refuses is reported', async () => {
    const write = async (value) => {
      const before = sentOf('set_all_ocpp_configuration').length;
      await page.fill('#ocpp-keys input[data-key="HeartbeatInterval"]', value);
      await page.click('#ocpp-write');
      await waitFor(() => sentOf('set_all_ocpp_configuration').length > before, 5000, 'the write');
      return sentOf('set_all_ocpp_configuration').at(-1).items;
    };
    assert.deepEqual(await write('120'), [{ key: 'HeartbeatInterval', value: '120' }]);
    await waitFor(async () => /"type":"set_all_ocpp_configuration","success":true,"message":"applied"/.test(await oplog()),
      5000, 'the key applied');
    assert.equal(storedColumn(station, 'OCPP_Configuration', 'HeartbeatInterval'), '120');
    assert.deepEqual(await write('86401'), [{ key: 'HeartbeatInterval', value: '86401' }]);
    await waitFor(async () => /"success":false,"message":"one or more values rejected"/.test(await oplog()),
      5000, 'the value refused');
    assert.equal(storedColumn(station, 'OCPP_Configuration', 'HeartbeatInterval'), '120');
  });

  await t.test('a power limit is saved at once and shown again after a restart', async () => {
    await showPanelRead('power');
    assert.equal(await page.inputValue('#LimitCurrentForCharger'), '64');
    await page.fill('#LimitCurrentForCharger', '40');
    await page.click('#power-write');
    await page.waitForFunction(() => /power_management: applied/.test(document.querySelector('#status-power').textContent));
    assert.equal(storedColumn(station, 'OCPP_Configuration', 'LimitCurrentForCharger'), '40');
    await restartStation();
    await logIn('admin');
    await showPanelRead('power');
    assert.equal(await page.inputValue('#LimitCurrentForCharger'), '40');
  });

  await t.test('a limit of 6 A, typed or read from the station, is told to charge nothing', async () => {
    const said = 'A limit of 6 A charges nothing: an offer must be above 6.0 A (the least is 6.1 A). The gun it holds, '
      + 'or every gun under a charger limit of 6 A, waits in SuspendedEVSE.';
    await showPanelRead('power');
    assert.ok(!(await page.isVisible('#limit-hint')), 'no word at 40 A and 32 A');
    await page.fill('#LimitCurrentForConnectorB', '6');
    assert.ok(await page.isVisible('#limit-hint'));
    assert.equal(await page.textContent('#limit-hint'), said);
    await page.fill('#LimitCurrentForConnectorB', '7');
    assert.ok(!(await page.isVisible('#limit-hint')), '7 A charges');
    await page.fill('#LimitCurrentForConnectorB', '32');
    await page.fill('#LimitCurrentForCharger', '6');
    await page.click('#power-write');
    await page.waitForFunction(() => /power_management: applied/.test(document.querySelector('#status-power').textContent));
    await showPanel('overview');
    await showPanelRead('power');
    assert.equal(await page.inputValue('#LimitCurrentForCharger'), '6');
    assert.ok(await page.isVisible('#limit-hint'), 'the station\'s 6 A');
    await shot('power-6A');
    await page.fill('#LimitCurrentForCharger', '40');
    await page.click('#power-write');
    await page.waitForFunction(() => /power_management: applied/.test(document.querySelector('#status-power').textContent));
    assert.equal(storedColumn(station, 'OCPP_Configuration', 'LimitCurrentForCharger'), '40');
    assert.ok(!(await page.isVisible('#limit-hint')));
  });

  await t.test('a bad DNS server and a 9999 A limit are refused with the field named, in the page\'s language', async () => {
    await showPanelRead('network');
    await page.fill('#dns', '999.1.1.1');
    await page.click('#network-write');
    await page.waitForFunction(() => document.querySelector('#status-network').textContent ===
      'Refused: DNS: not an IPv4 address (four numbers 0-255 with dots)');
    assert.equal(await page.getAttribute('#dns', 'class'), 'invalid');
    assert.equal(await page.inputValue('#dns'), '8.8.8.8', 'the page shows the value in force again');
    // In French, the same refusal in French.
    await page.click('header .lang-btn');
    await page.fill('#dns', '1.2.3');
    await page.click('#network-write');
    await page.waitForFunction(() => document.querySelector('#status-network').textContent ===
      'Refusé: DNS: n\'est pas une adresse IPv4 (quatre nombres de 0 à 255 séparés par des points)');
    await page.click('header .lang-btn');
    assert.equal(storedColumn(station, 'STORAGE_File_Url_Table', 'DNSAddr'), '8.8.8.8');

    await showPanelRead('power');
    await page.fill('#LimitCurrentForCharger', '9999');
    await page.click('#power-write');
    await page.waitForFunction(() => document.querySelector('#status-power').textContent ===
      'Refused: Charger limit (A): must be from 6 to 64');
    assert.equal(await page.inputValue('#LimitCurrentForCharger'), '40');
    assert.equal(storedColumn(station, 'OCPP_Configuration', 'LimitCurrentForCharger'), '40');
    // Only what changed is sent.
    assert.deepEqual(Object.keys(sentOf('power_management').at(-1)).sort(), ['LimitCurrentForCharger', 'token', 'type']);
    await shot('refused-limit');
  });

  await t.test('a charger identity is staged, saved by the reboot, and shown after it', async () => {
    await showPanelRead('basic');
    await page.fill('#chargerId', 'CP-WEB-1');
    await page.click('#basic-write');
    await page.waitForFunction(() => /basic_settings: pending reboot/.test(document.querySelector('#status-basic').textContent));
    assert.notEqual(storedColumn(station, 'STORAGE_File_Url_Table', 'ChargeId'), 'CP-WEB-1');
    page.once('dialog', (dialog) => dialog.accept());
    await page.click('#btn-reboot');
    const exit = await station.process.exitPromise;
    assert.equal(exit.code, 99);
    assert.equal(storedColumn(station, 'STORAGE_File_Url_Table', 'ChargeId'), 'CP-WEB-1');
    await restartStation();
    await logIn('admin');
    await showPanelRead('basic');
    assert.equal(await page.inputValue('#chargerId'), 'CP-WEB-1');
  });

  await t.test('a time zone of 30 is sent as 24', async () => {
    await showPanelRead('time');
    await page.fill('#timeZone', '30');
    await page.fill('#deviceTime', '2026-05-01T08:30');
    await page.click('#time-write');
    await waitFor(() => sentOf('time_settings').length > 0, 5000, 'the time write');
    assert.deepEqual(sentOf('time_settings').at(-1),
      { type: 'time_settings', timeZone: 24, deviceTime: '2026-05-01T08:30', token: sentOf('time_settings').at(-1).token });
    await page.waitForFunction(() => /Time settings applied/.test(document.querySelector('#status-time').textContent));
  });

  await t.test('uploads: a board image alone, then a console page', async () => {
    await showPanel('upgrade');
    const image = Buffer.from('board image \x00\x01\x02');
    await page.setInputFiles('#file-board', { name: 'board v2.bin', mimeType: 'application/octet-stream', buffer: image });
    const before = requests.length;
    await page.click('#upload-upgrade');
    await page.waitForFunction(() => /Upgrade task scheduled/.test(document.querySelector('#status-upgrade').textContent));
    const uploads = requests.slice(before).filter((r) => r.url.includes('/api/upgrade-upload'));
    assert.equal(uploads.length, 1);
    assert.equal(uploads[0].method, 'POST');
    assert.match(uploads[0].url, /\/api\/upgrade-upload\?target=board&filename=board%20v2\.bin$/);
    assert.equal(uploads[0].type, 'application/octet-stream');
    const start = sentOf('start_uploaded_upgrade').at(-1);
    assert.equal(start.displayUploaded, false);
    assert.equal(start.boardUploaded, true);
    // The upgrade task takes it and refuses it: it carries no board marker.
    await station.waitForLog(/Display notice: Fich\. carte inval\./);
    assert.ok(!fs.existsSync(path.join(station.root, 'var', 'Download', 'app')), 'nothing staged');

    await page.setInputFiles('#file-page', { name: 'console.html', mimeType: 'text/html', buffer: Buffer.from('<p>new</p>') });
    await page.click('#upload-page');
    await page.waitForFunction(() => /Console page uploaded/.test(document.querySelector('#status-page').textContent));
    assert.equal(fs.readFileSync(path.join(station.root, 'var', 'web_console', 'index.html'), 'utf8'), '<p>new</p>');
    await shot('upgrade-done');
  });

  await t.test('the runtime log grows while it is on', async () => {
    await showPanel('logs');
    await page.click('#boardlog-start');
    await page.waitForFunction(() => /Front-end websocket message/.test(document.querySelector('#boardlog').textContent));
    const first = (await page.textContent('#boardlog')).length;
    await page.waitForFunction((n) => document.querySelector('#boardlog').textContent.length > n, first, { timeout: 15000 });
    await shot('board-log');
    await page.click('#boardlog-stop');
  });

  await t.test('a member has no operation logs and cannot edit the serial number', async () => {
    await page.click('#btn-logout');
    await page.waitForSelector('#login:not(.hidden)');
    await logIn('member');
    assert.ok(!(await page.isVisible('#nav-logs')));
    await showPanel('basic');
    assert.equal(await page.getAttribute('#serialNumber', 'readonly'), '');
    assert.equal(await page.textContent('#sn-hint'), 'Only administrators can edit the serial number');
    assert.ok(await page.isVisible('#sn-hint'));
    await shot('member-basic');
  });

  await t.test('a member cannot change the URL, passwords or restore the factory settings', async () => {
    // The page offers none of it ...
    await showPanelRead('network');
    assert.ok(await page.isDisabled('#serverDomain'));
    assert.ok(await page.isDisabled('#password'));
    await showPanel('password');
    assert.ok(await page.isDisabled('#password-write'));
    await showPanelRead('ocpp');
    assert.ok(await page.isDisabled('#factory'));
    assert.ok(await page.isDisabled('#ocpp-keys input[data-key="Cst_BackendUrl"]'));
    // ... and the station refuses it when the page is made to send it anyway.
    const enable = (selector) => page.evaluate((sel) => { document.querySelector(sel).disabled = false; }, selector);
    await showPanelRead('network');
    await enable('#serverDomain');
    await page.fill('#serverDomain', 'ws://127.0.0.1:9/other');
    await page.click('#network-write');
    await page.waitForFunction(() => document.querySelector('#status-network').textContent ===
      'Refused: OCPP server address: only administrators may change it');
    await showPanel('password');
    await enable('#operatorPassword');
    await enable('#password-write');
    await page.fill('#operatorPassword', '1111');
    await page.click('#password-write');
    await page.waitForFunction(() => document.querySelector('#status-password').textContent ===
      'password_settings: administrators only');
    await showPanelRead('ocpp');
    await enable('#factory');
    page.once('dialog', (dialog) => dialog.accept());
    await page.click('#factory');
    await page.waitForFunction(() => document.querySelector('#status-ocpp').textContent === 'administrators only');
    await enable('#ocpp-keys input[data-key="Cst_BackendUrl"]');
    await page.fill('#ocpp-keys input[data-key="Cst_BackendUrl"]', 'ws://127.0.0.1:9/other/');
    await page.click('#ocpp-write');
    await page.waitForFunction(() => document.querySelector('#status-ocpp').textContent ===
      'Refused: Cst_BackendUrl: only administrators may change it');
    assert.notEqual(storedColumn(station, 'STORAGE_File_Url_Table', 'OcppURL'), 'ws://127.0.0.1:9/other/');
    assert.equal(storedColumn(station, 'STORAGE_File_Url_Table', 'OpeartorPwd'), '590318');
    await shot('member-refused');
  });

  await t.test('an administrator changes the URL and the passwords and restores the factory settings', async () => {
    await page.click('#btn-logout');
    await page.waitForSelector('#login:not(.hidden)');
    await logIn('admin');
    await showPanelRead('network');
    assert.ok(!(await page.isDisabled('#serverDomain')));
    await page.fill('#serverDomain', 'ws://127.0.0.1:9/admin');
    await page.click('#network-write');
    await page.waitForFunction(() => /network_settings: pending reboot/.test(document.querySelector('#status-network').textContent));
    assert.deepEqual(Object.keys(sentOf('network_settings').at(-1)).sort(), ['serverDomain', 'token', 'type']);
    await showPanel('password');
    await page.fill('#operatorPassword', '4321');
    await page.click('#password-write');
    await page.waitForFunction(() => /password_settings: pending reboot/.test(document.querySelector('#status-password').textContent));
    await showPanelRead('power');
    await page.click('#power-write');  // commits what is staged
    await page.waitForFunction(() => /power_management: applied/.test(document.querySelector('#status-power').textContent));
    assert.equal(storedColumn(station, 'STORAGE_File_Url_Table', 'OcppURL'), 'ws://127.0.0.1:9/admin/');
    assert.equal(storedColumn(station, 'STORAGE_File_Url_Table', 'OpeartorPwd'), '4321');
    await showPanelRead('ocpp');
    page.once('dialog', (dialog) => dialog.accept());
    await page.click('#factory');
    await page.waitForFunction(() => document.querySelector('#status-ocpp').textContent ===
      'Factory settings restored. Reconnect if the network address changed.');
    // The display passwords come back to their factory values, never empty.
    assert.equal(storedColumn(station, 'STORAGE_File_Url_Table', 'OpeartorPwd'), '590318');
    assert.equal(storedColumn(station, 'STORAGE_File_Url_Table', 'ChargePwd'), '246071');
    assert.notEqual(storedColumn(station, 'STORAGE_File_Url_Table', 'OcppURL'), 'ws://127.0.0.1:9/admin/');
  });

  await t.test('a read the station does not answer fails after 5 s', async () => {
    await showPanel('ocpp');
    await page.waitForFunction(() => /^(read successful|Read failed)$/.test(document.querySelector('#status-ocpp').textContent));
    await page.evaluate(() => { document.querySelector('#status-ocpp').textContent = ''; });
    station.signal('SIGSTOP');
    try {
      const asked = Date.now();
      await page.click('#panel-ocpp [data-read]');
      await waitFor(async () => /read failed: timeout/.test(await oplog()), 15000, 'the read to time out');
      const waited = Date.now() - asked;
      assert.ok(waited >= 4500, `failed after ${waited} ms`);
      assert.equal(await page.textContent('#status-ocpp'), 'Read failed');
    } finally {
      station.signal('SIGCONT');
    }
  });

  await t.test('the page ran without script errors and logs no password', async () => {
    assert.deepEqual(errors, []);
    const log = await oplog();
    for (const secret of Object.values(DEFAULT_PASSWORDS)) assert.ok(!log.includes(secret));
    assert.ok(!/"token":"[0-9a-f]{32}"/.test(log));
  });
});
