// The display's admin menu on a running station with the simulated
// display: entry by the operator password (whole, not a prefix, slowed
// down after failures), a URL and a charge-box id refused by their OCPP
// keys' rules, the two toggles the central system may not change saved at
// once, a refused gateway, an OCPP key checked as the central system's
// changes are, a static address saved to
// Storage.db and in effect after the restart with the toggles (reported
// false; an EV that leaves keeps the cable locked), the charge password refused
// when wrong, and no secret in the station's output. After a factory
// restore from the console the menu opens with the factory password. Then,
// against the
// strict test central system, a charge started with the right charge
// password on a plugged gun (OCPP mode: a plugged gun waits for an
// authorization) and ended by the EV.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { waitFor, pilotDuty } = require('./support/station');
const { Station } = require('./support/station');
const { Display } = require('./support/display');
const { webPort, ConsoleSocket } = require('./support/console');
const { startOnlineStation } = require('./support/central_system');

// Type-3 VPs as the display reports them (the station's VP + 0x1000).
const VP = {
  adminPassword: '6000', chargePassword: '6010', staticAddress: '2280', gateway: '2850', connectionTimeOut: '29D0',
  serverUrl: '2250', chargeBoxId: '26B0',
};
// Keys of the OCPP pages: the toggles of StopTransactionOnEVSideDisconnect
// and UnlockConnectorOnEVSideDisconnect.
const TOGGLE = { stopOnEvDisconnect: 0x79, unlockOnEvDisconnect: 0x81 };
const MENU = 11;
const SECRETS = ['590318', '246071', 'modem-secret'];

function stored(root, column, table = 'STORAGE_File_Url_Table') {
  const db = path.join(root, 'var', 'ocpp_data', 'Storage.db');
  // Waits while the station writes the file.
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, `SELECT ${column} FROM ${table}`]).toString().trim();
}

test('the admin menu of the display', async (t) => {
  const station = await Station.start({ config: { passwd: 'modem-secret' } });
  t.after(() => station.stop());
  const display = new Display(station);
  await display.waitForPage(1);

  await t.test('a wrong password or a prefix of the right one is refused', async () => {
    for (const typed of ['0000', '59031']) {
      await display.text(VP.adminPassword, typed);
      await display.waitForPage(9);
      await display.waitForVar('2080', (v) => v === 'Saisissez le mot de passe admin', 3000);
      await display.waitForPage(1, 10000);  // the notice ends after 3 s
    }
    // An empty entry (FF FF alone) is no input at all.
    assert.equal(await station.sim(`display raw ${frameOf('83600001FFFF')}`), 'ok');
    await display.text(VP.adminPassword, '590318');
    await display.waitForPage(MENU);
  });

  await t.test('a URL and a charge-box id that their OCPP keys refuse are refused', async () => {
    for (const [vp, typed] of [[VP.serverUrl, 'http://cs.example/ocpp'], [VP.chargeBoxId, 'bad id/with?space']]) {
      await display.text(vp, typed);
      await display.waitForPage(9);
      await display.waitForVar('2080', (v) => v === 'Format incorrect', 3000);
      await display.key(5);
      await display.waitForPage(MENU);
    }
    assert.match(stored(station.root, 'OcppURL'), /^ws:\/\/ocpp\.example\.com:27002\//);
    assert.equal(stored(station.root, 'ChargeId'), 'ACTSRU-VANTIS');
  });

  await t.test('the two toggles the central system may not change are saved at once', async () => {
    await display.key(0x74);  // the OCPP keys' pages
    await display.key(TOGGLE.stopOnEvDisconnect);
    await display.key(TOGGLE.unlockOnEvDisconnect);
    await waitFor(() => stored(station.root, 'StopTransactionOnEVSideDisconnect', 'OCPP_Configuration') === '0' &&
      stored(station.root, 'UnlockConnectorOnEVSideDisconnect', 'OCPP_Configuration') === '0', 5000, 'both toggles saved');
    await display.key(5);
    await display.waitForPage(MENU);
  });

  await t.test('a malformed gateway is refused; a static address is saved and the station restarts', async () => {
    await display.key(10);  // network page
    await display.waitForPage(24);
    await display.text(VP.gateway, '1.2.3.4.5');
    await display.waitForPage(9);
    await display.waitForVar('2080', (v) => v === 'Format incorrect', 3000);
    await display.key(5);
    await display.waitForPage(MENU);
    // An OCPP key through the keys' own checks: out of its range refused, then set.
    await display.text(VP.connectionTimeOut, '5');
    await display.waitForPage(9);
    await display.waitForVar('2080', (v) => v === 'Format incorrect', 3000);
    await display.key(5);
    await display.waitForPage(MENU);
    await display.text(VP.connectionTimeOut, '120');
    await waitFor(() => stored(station.root, 'ConnectionTimeOut', 'OCPP_Configuration') === '120', 5000,
      'ConnectionTimeOut 120 in Storage.db');
    await display.text(VP.staticAddress, '192.168.1.57');
    await display.key(5);  // leave the menu: saved, then the restart
    await display.waitForVar('2080', (v) => v === 'Enregistrement, patientez', 5000);
    const exited = await waitFor(() => station.process.exited, 15000, 'the station to restart');
    assert.equal(exited.code, 99, 'a reboot ends the host build with status 99');
    const commands = fs.readFileSync(path.join(station.root, 'var', 'log', 'commands.log'), 'utf8');
    assert.equal(commands.split('\n').filter((l) => l === 'reboot').length, 1);
    assert.equal(stored(station.root, 'IpAddr'), '192.168.1.57');
    assert.equal(stored(station.root, 'GwAddr'), '192.168.1.1');
    assert.equal(stored(station.root, 'NetMask'), '255.255.255.0');
    assert.equal(stored(station.root, 'DhcpType'), '0');
    assert.equal(stored(station.root, 'OpeartorPwd'), '590318', 'unchanged fields stay');
  });

  await t.test('after the restart the address is in effect', async () => {
    const before = station.process;
    station.startStation();
    assert.notEqual(station.process, before);
    await waitFor(async () => (await station.sim('net eth2 show')).includes('addr=192.168.1.57/24'), 30000,
      'eth2 to carry the saved address');
  });

  await t.test('a wrong charge password shows its notice', async () => {
    await display.waitForPage(1, 20000);
    await display.key(1);
    await display.waitForPage(10);  // free mode, nothing plugged: the plug hint
    await display.text(VP.chargePassword, '0000');
    await display.waitForPage(9);
    await display.waitForVar('2080', (v) => v === 'Mot de passe incorrect', 3000);
  });

  await t.test('after the restart the toggles are in effect: reported so, and an EV unplugged keeps the cable locked',
    async () => {
      const ws = await ConsoleSocket.open(await webPort(station));
      const token = await ws.login('admin');
      const [keys] = await ws.request({ type: 'get_all_ocpp_configuration', token }, ['ocpp_configuration_data']);
      ws.close();
      for (const key of ['StopTransactionOnEVSideDisconnect', 'UnlockConnectorOnEVSideDisconnect']) {
        assert.deepEqual(keys.configurationKey.find((k) => k.key === key), { key, value: 'false', readonly: false });
      }
      // Free mode: the plugged EV charges by itself; it leaves while charging.
      await station.sim('ev 0 plug');
      await waitFor(async () => (await station.sim('gpio get 7')) === '0' &&
        pilotDuty(station, 0) !== '1000000', 20000, 'the offer');
      await station.sim('ev 0 state C');
      await waitFor(async () => (await station.sim('gpio get 7')) === '1', 20000, 'the contactor');
      const from = station.log.length;
      await station.sim('ev 0 unplug');
      await station.waitForLog(/gun 1 status: Finishing/, { from });
      await station.waitForLog(/gun 1 status: Available/, { from });
      assert.deepEqual(station.log.slice(from).filter((line) => line.includes('unlock after finishing')), []);
      assert.equal(await station.sim('gpio get 7'), '0');
    });

  await t.test('no password is printed or logged', async () => {
    const output = [...station.log, ...station.process.lines.stdout];
    for (const secret of SECRETS) {
      assert.deepEqual(output.filter((line) => line.includes(secret)), [], `"${secret}" in the output`);
    }
  });
});

test('after a factory restore from the console the admin menu opens with the factory password', async (t) => {
  const station = await Station.start({ config: { OpeartorPwd: '4321', ChargePwd: '8765' } });
  t.after(() => station.stop());
  const display = new Display(station);
  await display.waitForPage(1);
  const ws = await ConsoleSocket.open(await webPort(station));
  t.after(() => ws.close());
  const token = await ws.login('admin');
  const [restored] = await ws.request({ type: 'restore_factory_defaults', token }, ['restore_factory_defaults']);
  assert.equal(restored.success, true);
  assert.equal(stored(station.root, 'OpeartorPwd'), '590318');
  await display.text(VP.adminPassword, '4321');
  await display.waitForVar('2080', (v) => v === 'Saisissez le mot de passe admin', 5000);
  await display.waitForPage(1, 10000);
  // The failed try slows the next one down for a second.
  await waitFor(async () => {
    await display.text(VP.adminPassword, '590318');
    return (await display.refresh()).page === MENU;
  }, 15000, 'the admin menu');
  await display.key(5);
  await display.waitForPage(1);
});

test('a charge started with the charge password on a plugged gun', async (t) => {
  const STEP_MS = 20000;
  const ID_TAG = 'PWD-START';
  const { cs, station } = await startOnlineStation(t, { config: { AuthenticationType: 0, PredefinedCardID: ID_TAG } });
  const display = new Display(station);
  const calls = (action) => cs.stationCalls().filter((c) => c.action === action);
  const statuses = () => calls('StatusNotification').filter((c) => c.payload.connectorId === 1)
    .map((c) => c.payload.status);
  const statusSeen = (status, from = 0) =>
    waitFor(() => statuses().slice(from).includes(status), STEP_MS, `connector 1 ${status} (seen ${statuses()})`);
  const contactor = async () => Number(await station.sim('gpio get 7'));
  await display.waitForPage(1);

  await station.sim('ev 0 plug');
  await statusSeen('Preparing');
  await display.key(1);
  await display.waitForPage(18);  // the gun's idle page: no card or code to offer, the password field
  // Plugged but not authorized: nothing starts on its own.
  const duty = path.join(station.root, 'sys', 'class', 'pwm', 'pwmchip3', 'pwm0', 'duty_cycle');
  const offer = () => fs.readFileSync(duty, 'utf8').trim();  // 1000000: no current offered
  assert.equal(offer(), '1000000', 'no offer without an authorization');
  assert.equal(await contactor(), 0, 'the contactor stays open without an authorization');
  assert.deepEqual(calls('StartTransaction'), []);

  await display.text(VP.chargePassword, '246071');
  await station.waitForLog(/\[ChargeControl\] Normal card started channel 1/, { timeoutMs: STEP_MS });
  // The EV asks for energy once the gun offers a current.
  await waitFor(() => offer() !== '1000000', STEP_MS, 'the offer');
  await station.sim('ev 0 state C');
  await statusSeen('Charging');
  await waitFor(async () => [6, 7].includes((await display.refresh()).page), STEP_MS,
    `a charging page (pages so far: ${display.pages.join(', ')})`);
  await waitFor(async () => (await contactor()) === 1, STEP_MS, 'the contactor closed');
  const start = await waitFor(() => calls('StartTransaction')[0], STEP_MS, 'StartTransaction');
  assert.equal(start.payload.connectorId, 1);
  assert.equal(start.payload.idTag, ID_TAG, 'the predefined idTag stands for the charge password');
  assert.deepEqual(calls('Authorize'), [], 'the password is the authorization');

  // The EV ends the charge: the contactor opens before the cable leaves.
  const from = statuses().length;
  await station.sim('ev 0 state B');
  await statusSeen('SuspendedEV', from);
  await waitFor(async () => (await contactor()) === 0, STEP_MS, 'the contactor open');
  await station.sim('ev 0 unplug');
  await statusSeen('Finishing', from);
  const stop = await waitFor(() => calls('StopTransaction')[0], STEP_MS, 'StopTransaction');
  assert.equal(stop.payload.idTag, ID_TAG);
  assert.equal(stop.payload.reason, 'EVDisconnected');
  await waitFor(async () => (await display.refresh(), display.pages.includes(8)), STEP_MS,
    `the session-end page (pages so far: ${display.pages.join(', ')})`);
  await statusSeen('Available', from);
  assert.equal(await station.sim('safety'), 'violations=0');
  const output = [...station.log, ...station.process.lines.stdout];
  assert.deepEqual(output.filter((line) => line.includes('246071') || line.includes(ID_TAG)), [],
    'neither the password nor the idTag in the output');
});

// A display frame around a body (command to last data byte), as hex.
function frameOf(bodyHex) {
  const body = Buffer.from(bodyHex, 'hex');
  let crc = 0xffff;
  for (const b of body) {
    crc ^= b;
    for (let i = 0; i < 8; i++) crc = crc & 1 ? (crc >> 1) ^ 0xa001 : crc >> 1;
  }
  return Buffer.concat([Buffer.from([0x5a, 0xa5, body.length + 2]), body, Buffer.from([crc & 0xff, crc >> 8])])
    .toString('hex').toUpperCase();
}
