// The web console against a running station, as a browser or a script on
// the network would meet it: the page and pictures with their headers, the
// upload routes and every answer they give, the console messages behind
// the station's own log-in, the Origin check of the WebSocket upgrade,
// and secrets that never leave the station.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Station, waitFor } = require('./support/station');
const { webPort, curl, ConsoleSocket, DEFAULT_PASSWORDS, loginPauseOver } = require('./support/console');

// Every message the console protocol knows.
const MESSAGE_TYPES = [
  'get_basic_settings', 'basic_settings', 'get_network_settings', 'network_settings',
  'get_password_settings', 'password_settings', 'get_time_settings', 'time_settings',
  'get_ocpp_settings', 'get_all_ocpp_configuration', 'set_all_ocpp_configuration',
  'restore_factory_defaults', 'restore_ocpp_factory_defaults', 'ocpp_settings',
  'get_power_management', 'power_management', 'get_orders', 'get_faults', 'get_runtime_logs',
  'start_uploaded_upgrade', 'start_sd_upgrade', 'reboot_device', 'logout', 'change_login_password',
];

// Secrets the station holds by default: the modem and display passwords
// of the configuration and the console's log-in passwords.
const SECRETS = ['modem-secret', '590318', '246071', DEFAULT_PASSWORDS.admin, DEFAULT_PASSWORDS.member];

test('the web console of a running station', async (t) => {
  // The modem password differs from its user name, which is shown.
  const station = await Station.start({ config: { passwd: 'modem-secret' } });
  const port = await webPort(station);
  const base = `http://127.0.0.1:${port}`;
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'web-e2e-'));
  const tokens = [];
  t.after(async () => {
    await station.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  await t.test('the page comes from memory with its headers, whatever the method', async () => {
    for (const args of [[`${base}/`], ['-X', 'POST', `${base}/index.html`]]) {
      const page = await curl(args);
      assert.equal(page.status, 200);
      assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
      assert.equal(page.headers['cache-control'], 'no-store');
      assert.equal(Number(page.headers['content-length']), page.body.length);
      assert.deepEqual([...page.body.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
      assert.equal(page.body[page.body.length - 1], 0x0a);
    }
    const head = await curl(['-I', `${base}/`]);
    assert.equal(head.status, 200);
    assert.equal(head.body.length, 0);
    // Another letter case is not the page's route: a file of the web root.
    assert.equal((await curl([`${base}/INDEX.html`])).status, 404);
  });

  await t.test('the two pictures come with a cache lifetime of an hour', async () => {
    const pictures = [
      ['/logo.915ef5d3.png', 'image/png', [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]],
      ['/drawer_img.76ecb2db.jpg', 'image/jpeg', [0xff, 0xd8]],
    ];
    for (const [route, type, magic] of pictures) {
      const answer = await curl([`${base}${route}`]);
      assert.equal(answer.status, 200, route);
      assert.equal(answer.headers['content-type'], type);
      assert.equal(answer.headers['cache-control'], 'public, max-age=3600');
      assert.equal(Number(answer.headers['content-length']), answer.body.length);
      assert.deepEqual([...answer.body.subarray(0, magic.length)], magic);
    }
  });

  await t.test('a request to the WebSocket without an upgrade gets 426', async () => {
    assert.equal((await curl([`${base}/websocket`])).status, 426);
  });

  await t.test('static files: only public files of the web root, read only', async () => {
    const webRoot = path.join(station.root, 'var', 'web_console');
    fs.writeFileSync(path.join(webRoot, 'notice.txt'), 'public');
    fs.writeFileSync(path.join(webRoot, '.hidden'), 'private');
    fs.writeFileSync(path.join(station.root, 'var', 'secret.txt'), 'private');
    const file = await curl([`${base}/notice.txt`]);
    assert.equal(file.status, 200);
    assert.equal(file.body.toString(), 'public');
    assert.equal((await curl([`${base}/.hidden`])).status, 404);
    assert.equal((await curl(['--path-as-is', `${base}/../secret.txt`])).status, 404);
    assert.equal((await curl([`${base}/%2e%2e/secret.txt`])).status, 404);
    assert.equal((await curl(['-X', 'PUT', '--data', 'x', `${base}/notice.txt`])).status, 405);
    assert.equal((await curl(['-X', 'DELETE', `${base}/notice.txt`])).status, 405);
    assert.equal(fs.readFileSync(path.join(webRoot, 'notice.txt'), 'utf8'), 'public');
  });

  await t.test('a cross-origin upgrade is refused; the page\'s own origin is let in', async () => {
    await assert.rejects(ConsoleSocket.open(port, { origin: 'http://evil.example' }), { status: 403 });
    await assert.rejects(ConsoleSocket.open(port, { origin: `http://127.0.0.1:${port + 1}` }), { status: 403 });
    await station.waitForLog(/\[WARN\] .*Front-end websocket refused: Origin http:\/\/evil.example/);
    const own = await ConsoleSocket.open(port, { origin: `http://127.0.0.1:${port}` });
    own.close();
  });

  await t.test('a Host that does not name the station is refused, also with a matching Origin', async () => {
    // A page of evil.example whose name was made to resolve to the station.
    await assert.rejects(ConsoleSocket.open(port, { headers: { Host: `evil.example:${port}` },
      origin: `http://evil.example:${port}` }), { status: 403 });
    await station.waitForLog(/\[WARN\] .*Front-end websocket refused: Host evil\.example:\d+ does not name the station/);
    const named = await ConsoleSocket.open(port, { headers: { Host: `localhost:${port}` }, origin: `http://localhost:${port}` });
    named.close();
  });

  const ws = await ConsoleSocket.open(port);
  t.after(() => ws.close());

  await t.test('a message is read whole up to 64 KiB; a longer one is refused, not cut', async () => {
    const [answer] = await ws.request('a'.repeat(3000), ['parse_error']);
    assert.deepEqual(answer, { type: 'parse_error', success: false, message: 'invalid json' });
    await station.waitForLog(/\[INFO\] .*Front-end websocket message: conn=\S+ len=3000$/);
    const [missing] = await ws.request('[1]', ['parse_error']);
    assert.deepEqual(missing, { type: 'parse_error', success: false, message: 'missing type' });
    const head = '{"type":"get_orders","pad":"';
    const whole = `${head}${'p'.repeat(65536 - head.length - 2)}"}`;
    const [read] = await ws.request(whole, ['get_orders']);
    assert.deepEqual(read, { type: 'get_orders', success: false, message: 'login required' });
    const [tooLong] = await ws.request(`${whole} `, ['parse_error']);
    assert.deepEqual(tooLong, { type: 'parse_error', success: false, message: 'message too long' });
  });

  await t.test('without a valid token every message is refused', async () => {
    for (const type of MESSAGE_TYPES) {
      for (const token of [undefined, 'f'.repeat(32)]) {
        const [answer] = await ws.request({ type, token, generation: 0 }, [type]);
        assert.deepEqual(answer, { type, success: false, message: 'login required' }, type);
      }
    }
  });

  await t.test('a wrong password is refused, logged and slowed down', async () => {
    const asked = Date.now();
    const [wrong] = await ws.request({ type: 'login', username: 'admin', password: 'bad' }, ['login']);
    assert.deepEqual(wrong, { type: 'login', success: false, message: 'Invalid username or password' });
    // Even the right password waits until the pause (1 s) has passed: a
    // log-in answered less than 1 s after the wrong one was sent is refused.
    const [early] = await ws.request({ type: 'login', username: 'admin', password: DEFAULT_PASSWORDS.admin }, ['login']);
    if (Date.now() - asked < 1000 || !early.success) {
      assert.equal(early.success, false);
      assert.match(early.message, /^too many failed logins, try again in \d+ s$/);
      assert.equal(early.token, undefined);
    }
    await station.waitForLog(/\[WARN\] .*Front-end login failed: user=admin from=127\.0\.0\.1 failures=1/);
  });

  await t.test('the right password gives a token of 128 bits and the role', async () => {
    await loginPauseOver(station);
    const [answer] = await ws.request({ type: 'login', username: ' admin ', password: DEFAULT_PASSWORDS.admin }, ['login']);
    assert.equal(answer.success, true, answer.message);
    assert.equal(answer.role, 'admin');
    assert.equal(answer.username, 'admin');
    assert.match(answer.token, /^[0-9a-f]{32}$/);
    tokens.push(answer.token);
  });

  await t.test('after log-in each message is answered as the protocol says', async () => {
    const token = tokens[0];
    const [result] = await ws.request({ TYPE: 'get_basic_settings', token }, ['basic_settings_data']);
    assert.deepEqual(Object.keys(result), ['type', 'chargerId', 'connectorAId', 'connectorBId',
      'networkingMethod', 'cardReaderModel', 'authentication', 'OcppFreeModeEnabled', 'rfidMode',
      'qrCodeMode', 'ewvMode', 'serialNumber', 'boardVersion', 'displayVersion', 'ocppRuntimeStatus']);
    assert.equal(result.boardVersion, 'v0.0.1.3.97_OCPP');
    assert.equal(result.chargerId, 'ACTSRU-VANTIS');

    const [unsupported] = await ws.request({ type: 'Get_Basic_Settings', token }, ['Get_Basic_Settings']);
    assert.deepEqual(unsupported, { type: 'Get_Basic_Settings', success: false, message: 'unsupported type' });

    const [network] = await ws.request({ type: 'get_network_settings', token }, ['network_settings_data']);
    assert.equal(network.password, '');
    assert.equal(network.passwordSet, true);
    assert.equal(network.localIpSetting, '169.254.0.46');
    assert.equal(network.username, 'vuzuza'); // the modem's user name is not a secret

    const [passwords] = await ws.request({ type: 'get_password_settings', token }, ['password_settings_data']);
    assert.deepEqual(passwords, { type: 'password_settings_data', operatorPassword: '', chargePassword: '',
      operatorPasswordSet: true, chargePasswordSet: true });

    const [time] = await ws.request({ type: 'get_time_settings', token }, ['time_settings_data']);
    assert.equal(time.timeZone, 1);
    assert.match(time.deviceTime, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.equal(time.manualTimeEnabled, true);

    const [ocpp] = await ws.request({ type: 'get_ocpp_settings', token }, ['ocpp_settings_data']);
    assert.equal(Object.keys(ocpp).length, 27);
    assert.equal(ocpp.MeterValueSampleInterval, 900);

    const [power] = await ws.request({ type: 'get_power_management', token }, ['power_management_data']);
    assert.deepEqual(power, { type: 'power_management_data', LimitCurrentForCharger: 64,
      LimitCurrentForConnectorA: 32, LimitCurrentForConnectorB: 32, ConnectorPhaseRotation: '0.RST,1.STR,2.RST' });

    // The OCPP configuration keys: every key, changed item by item through their own checks.
    const [keys] = await ws.request({ type: 'get_all_ocpp_configuration', token }, ['ocpp_configuration_data']);
    assert.equal(keys.configurationKey.length, 53);
    assert.deepEqual(keys.unknownKey, []);
    const [applied, after] = await ws.request({ type: 'set_all_ocpp_configuration', token,
      items: [{ key: 'HeartbeatInterval', value: '60' }] }, ['set_all_ocpp_configuration', 'ocpp_configuration_data']);
    assert.deepEqual(applied, { type: 'set_all_ocpp_configuration', success: true, message: 'applied' });
    assert.deepEqual(after.configurationKey.find((k) => k.key === 'HeartbeatInterval'),
      { key: 'HeartbeatInterval', value: '60', readonly: false });
    const [refused] = await ws.request({ type: 'set_all_ocpp_configuration', token,
      items: [{ key: 'HeartbeatInterval', value: '86401' }] }, ['set_all_ocpp_configuration']);
    assert.deepEqual(refused, { type: 'set_all_ocpp_configuration', success: false, message: 'one or more values rejected',
      field: 'HeartbeatInterval', reason: 'key_rule', detail: 'HeartbeatInterval: refused by its rule' });

    // No stores yet on a fresh station: empty lists.
    const [orders] = await ws.request({ type: 'get_orders', token }, ['orders_data']);
    assert.deepEqual(orders, { type: 'orders_data', orders: [] });
    const [faults] = await ws.request({ type: 'get_faults', token }, ['faults_data']);
    assert.deepEqual(faults, { type: 'faults_data', faults: [] });

    // The card is handled whenever one is inserted: asking is only recorded.
    const [sd] = await ws.request({ type: 'start_sd_upgrade', token }, ['start_sd_upgrade']);
    assert.deepEqual(sd, { type: 'start_sd_upgrade', success: true, message: 'sd upgrade scheduled' });
  });

  await t.test('the runtime log follows the generation and shows the request itself', async () => {
    const token = tokens[0];
    const lineFormat = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(ERR|WARN|NOTICE|INFO|DEBUG)\] /;
    const [first] = await ws.request({ type: 'get_runtime_logs', token, generation: 0 }, ['runtime_logs_data']);
    assert.equal(first.changed, true);
    for (const line of first.logs.split('\n')) assert.match(line, lineFormat);
    const [next] = await ws.request({ type: 'get_runtime_logs', token, generation: first.generation },
      ['runtime_logs_data']);
    assert.equal(next.changed, true);
    assert.match(next.logs, /\[INFO\] .*Front-end websocket message: conn=\S+ len=\d+/);
    const [ahead] = await ws.request({ type: 'get_runtime_logs', token, generation: 4000000000 },
      ['runtime_logs_data']);
    assert.equal(ahead.changed, false);
    assert.equal(ahead.logs, '');
    const [huge] = await ws.request({ type: 'get_runtime_logs', token, generation: 1e30 }, ['runtime_logs_data']);
    assert.equal(huge.changed, false);
  });

  await t.test('a member may not read the runtime log', async () => {
    const member = await ConsoleSocket.open(port);
    const token = await member.login('member');
    tokens.push(token);
    const [refused] = await member.request({ type: 'get_runtime_logs', token, generation: 0 }, ['get_runtime_logs']);
    assert.deepEqual(refused, { type: 'get_runtime_logs', success: false, message: 'administrators only' });
    const [basic] = await member.request({ type: 'get_basic_settings', token }, ['basic_settings_data']);
    assert.equal(basic.type, 'basic_settings_data');
    member.close();
  });

  const upload = (query, file, token = tokens[0], extra = []) => curl([
    '-X', 'POST', '--data-binary', `@${file}`, '-H', 'Content-Type: application/octet-stream',
    ...(token ? ['-H', `Authorization: Bearer ${token}`] : []), ...extra, `${base}${query}`]);
  const board = path.join(station.root, 'tmp', 'web_upload', 'board');

  await t.test('uploads need a log-in', async () => {
    const file = path.join(tmp, 'image.bin');
    fs.writeFileSync(file, 'image');
    for (const route of ['/api/upgrade-upload?target=board&filename=a.bin', '/api/web-upload?filename=p.html']) {
      for (const token of [null, 'f'.repeat(32)]) {
        const answer = await upload(route, file, token);
        assert.equal(answer.status, 401, route);
        assert.deepEqual(JSON.parse(answer.body), { success: false, message: 'login required' });
      }
    }
    assert.equal(fs.readdirSync(board).length, 0);
  });

  await t.test('uploads are the administrators\', and only through a Host that names the station', async () => {
    const file = path.join(tmp, 'image.bin');
    fs.writeFileSync(file, 'image');
    for (const route of ['/api/upgrade-upload?target=board&filename=a.bin', '/api/web-upload?filename=p.html']) {
      const byMember = await upload(route, file, tokens[1]);
      assert.equal(byMember.status, 403, route);
      assert.deepEqual(JSON.parse(byMember.body), { success: false, message: 'administrators only' });
      const rebound = await upload(route, file, tokens[0], ['-H', 'Host: evil.example', '-H', 'Origin: http://evil.example']);
      assert.equal(rebound.status, 403, route);
      assert.deepEqual(JSON.parse(rebound.body), { success: false, message: 'forbidden host' });
    }
    assert.equal(fs.readdirSync(board).length, 0);
    assert.ok(!fs.existsSync(path.join(station.root, 'var', 'web_console', 'index.html')));
  });

  await t.test('upgrade uploads: every answer, one file per target, names kept inside', async () => {
    const file = path.join(tmp, 'board.bin');
    fs.writeFileSync(file, Buffer.from([0, 1, 2, 255, 10, 13]));
    const cases = [
      ['/api/upgrade-upload?target=board&filename=..%2F..%2Fetc%2Fa%20b.bin', 200, true, 'upload saved'],
      ['/api/upgrade-upload?target=BOARD&filename=x.bin', 400, false, 'invalid target'],
      ['/api/upgrade-upload?filename=x.bin', 400, false, 'missing target'],
      ['/api/upgrade-upload?target=&filename=x.bin', 400, false, 'missing target'],
      [`/api/upgrade-upload?target=${'b'.repeat(16)}`, 400, false, 'missing target'],
    ];
    for (const [query, status, success, message] of cases) {
      const answer = await upload(query, file);
      assert.equal(answer.status, status, query);
      assert.equal(answer.headers['content-type'], 'application/json');
      assert.deepEqual(JSON.parse(answer.body), { success, message }, query);
    }
    assert.deepEqual(fs.readdirSync(board), ['a_b.bin']);
    assert.deepEqual(fs.readFileSync(path.join(board, 'a_b.bin')), fs.readFileSync(file));
    assert.ok(!fs.existsSync(path.join(station.root, 'etc', 'a b.bin')));

    const second = await upload('/api/upgrade-upload?target=board&filename=c.bin', file);
    assert.equal(second.status, 200);
    assert.deepEqual(fs.readdirSync(board), ['c.bin']);
    // The same name for the display lands in the display's own folder.
    const display = await upload('/api/upgrade-upload?target=display&filename=c.bin', file);
    assert.equal(display.status, 200);
    assert.deepEqual(fs.readdirSync(path.join(station.root, 'tmp', 'web_upload', 'display')), ['c.bin']);
    assert.deepEqual(fs.readdirSync(board), ['c.bin']);
    // Expect: 100-continue is answered, so curl need not wait before it
    // sends a large body.
    const big = path.join(tmp, 'big.bin');
    fs.writeFileSync(big, Buffer.alloc(2 << 20, 7));
    const large = await upload('/api/upgrade-upload?target=board&filename=big.bin', big, tokens[0],
      ['-H', 'Expect: 100-continue']);
    assert.equal(large.status, 200);
    assert.deepEqual(large.interim, [100]);
    assert.equal(fs.statSync(path.join(board, 'big.bin')).size, 2 << 20);
  });

  await t.test('an upload over 3 MiB is refused and keeps the earlier file', async () => {
    const tooBig = path.join(tmp, 'too-big.bin');
    fs.writeFileSync(tooBig, Buffer.alloc(3 * 1024 * 1024 + 1, 1));
    const answer = await upload('/api/upgrade-upload?target=board&filename=huge.bin', tooBig);
    assert.ok(answer.status === 413 || answer.status === 0, `status ${answer.status}`);
    assert.deepEqual(fs.readdirSync(board), ['big.bin']);
  });

  await t.test('page uploads: only names with ".html"; "/" keeps the built-in page', async () => {
    const file = path.join(tmp, 'page.html');
    fs.writeFileSync(file, '<p>uploaded</p>');
    const cases = [
      ['/api/web-upload?filename=p.HTML', 400, false, 'only html file allowed'],
      ['/api/web-upload', 400, false, 'missing filename'],
      ['/api/web-upload?filename=', 400, false, 'missing filename'],
      ['/api/web-upload?filename=x.html.bak', 200, true, 'web page updated'],
    ];
    for (const [query, status, success, message] of cases) {
      const answer = await upload(query, file);
      assert.equal(answer.status, status, query);
      assert.deepEqual(JSON.parse(answer.body), { success, message }, query);
    }
    const stored = path.join(station.root, 'var', 'web_console', 'index.html');
    assert.equal(fs.readFileSync(stored, 'utf8'), '<p>uploaded</p>');
    const page = await curl([`${base}/`]);
    assert.deepEqual([...page.body.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  });

  await t.test('start_uploaded_upgrade removes a file not flagged and hands the other to the upgrade', async () => {
    const token = tokens[0];
    const [answer] = await ws.request({ type: 'start_uploaded_upgrade', token, displayUploaded: false,
      boardUploaded: true }, ['start_uploaded_upgrade']);
    assert.deepEqual(answer, { type: 'start_uploaded_upgrade', success: true, message: 'uploaded upgrade scheduled' });
    assert.deepEqual(fs.readdirSync(path.join(station.root, 'tmp', 'web_upload', 'display')), []);
    assert.deepEqual(fs.readdirSync(board), [], 'the upgrade took the file');
    // No ELF image: refused, and its file removed.
    await station.waitForLog(/Board upgrade source validate failed: header 07 07 07 07 is not ELF/);
    await waitFor(() => !fs.existsSync(path.join(station.root, 'tmp', 'web_upgrade', '1')), 10000, 'the file removed');
    const [none] = await ws.request({ type: 'start_uploaded_upgrade', token, displayUploaded: false,
      boardUploaded: false }, ['start_uploaded_upgrade']);
    assert.deepEqual(none, { type: 'start_uploaded_upgrade', success: false,
      message: 'failed to schedule uploaded upgrade' });
  });

  await t.test('a password change needs the current one and ends other sessions', async () => {
    const [member] = [tokens[1]];
    const from = station.log.length;
    const [wrong] = await ws.request({ type: 'change_login_password', token: member, currentPassword: 'nope',
      newPassword: 'longenough1' }, ['change_login_password']);
    assert.deepEqual(wrong, { type: 'change_login_password', success: false, message: 'current password wrong' });
    // An administrator sets the member's password; the member's session ends.
    const [set] = await ws.request({ type: 'change_login_password', token: tokens[0], username: 'member',
      newPassword: 'newmember-1' }, ['change_login_password']);
    assert.deepEqual(set, { type: 'change_login_password', success: true, message: 'password changed' });
    const [ended] = await ws.request({ type: 'get_basic_settings', token: member }, ['get_basic_settings']);
    assert.equal(ended.message, 'login required');
    // The wrong current password above counts as a failed log-in: wait for its pause.
    await loginPauseOver(station, from);
    const token = await ws.login('member', 'newmember-1');
    tokens.push(token);
  });

  await t.test('no secret in any answer or log line', async () => {
    await ws.request({ type: 'logout', token: tokens[2] }, ['logout']);
    const answers = ws.received.map((m) => JSON.stringify(m));
    const output = [...station.process.lines.stdout, ...station.process.lines.stderr].join('\n');
    for (const secret of [...SECRETS, 'newmember-1']) {
      assert.ok(!answers.some((a) => a.includes(secret)), `an answer holds ${secret}`);
      assert.ok(!output.includes(secret), `the station's output holds ${secret}`);
    }
    for (const token of tokens) assert.ok(!output.includes(token), 'a token in the output');
    // The console's passwords are stored as salted hashes only.
    const users = fs.readFileSync(path.join(station.root, 'var', 'ocpp_data', 'web_users.db'));
    for (const secret of [...SECRETS, 'newmember-1']) assert.ok(!users.includes(secret));
  });

  await t.test('reboot_device answers, then the station reboots about a second later', async () => {
    const sent = Date.now();
    const [answer] = await ws.request({ type: 'reboot_device', token: tokens[0] }, ['reboot_device']);
    assert.deepEqual(answer, { type: 'reboot_device', success: true, message: 'device reboot scheduled' });
    const exit = await station.process.exitPromise;
    assert.equal(exit.code, 99);
    assert.ok(Date.now() - sent >= 900, 'rebooted before a second had passed');
    const commands = fs.readFileSync(path.join(station.root, 'var', 'log', 'commands.log'), 'utf8');
    assert.match(commands, /^reboot$/m);
  });
});
