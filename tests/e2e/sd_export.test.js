// The export of the records to SD cards in the simulator's slot, on an
// online station whose serial number holds shell characters: each card
// inserted gets the orders and the data folder once, as archives that open
// and hold consistent databases without secrets, named with the serial
// number made safe (nothing runs); a full card and a card taken out during
// the copy report failure and leave no archive under its name; the
// display's export key on the order page exports the orders.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startOnlineStation } = require('./support/central_system');
const { waitFor, delay } = require('./support/station');
const { workFolder, cardFolder } = require('./support/upgrade_files');
const { Display } = require('./support/display');

const SN = 'a;touch /tmp/pwn';
const NAME = /^(Orders|Logs)_a_touch__tmp_pwn_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.\d{3}Z\.tar$/;
const DEFAULT_SECRETS = ['590318', '246071'];

// The station's printed lines (standard output) matching the text exactly.
function printed(station, text) {
  return station.process.lines.stdout.filter((line) => line === text).length;
}

function waitPrinted(station, text, count) {
  return waitFor(() => printed(station, text) >= count, 20000, `"${text}" printed ${count} times`);
}

function filesOf(folder) {
  return fs.existsSync(folder) ? fs.readdirSync(folder).sort() : [];
}

test('records exported to SD cards', async (t) => {
  const work = workFolder();
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const { station } = await startOnlineStation(t, { config: { Sn: SN } });
  const slot = path.join(station.root, 'dev', 'mmcblk0p1');
  const blank = cardFolder(work, []);
  let pairs = 0;
  const insert = async () => assert.equal(await station.sim(`sd insert ${blank}`), 'ok');
  const remove = async () => {
    const from = station.log.length;
    assert.equal(await station.sim('sd remove'), 'ok');
    await station.waitForLog(/SD card gone: the next card is exported again/, { from });
  };
  const successes = () => [printed(station, 'ORDER EXPORT SUCCESS'), printed(station, 'ERROR RECORD EXPORT SUCCESS')];

  await t.test('a card gets the orders and the data folder once, consistent and without secrets', async () => {
    await insert();
    await waitPrinted(station, 'ORDER EXPORT SUCCESS', 1);
    await waitPrinted(station, 'ERROR RECORD EXPORT SUCCESS', 1);
    pairs = 1;
    const files = filesOf(slot);
    assert.equal(files.length, 2, files.join(' '));
    for (const file of files) assert.match(file, NAME);
    const orders = path.join(slot, files.find((f) => f.startsWith('Orders_')));
    const logs = path.join(slot, files.find((f) => f.startsWith('Logs_')));
    assert.deepEqual(execFileSync('tar', ['-tf', orders], { encoding: 'utf8' }).split('\n').filter(Boolean),
      ['Orders.db']);
    const listed = execFileSync('tar', ['-tf', logs], { encoding: 'utf8' }).split('\n').filter(Boolean);
    assert.ok(listed.includes('./Storage.db') && listed.includes('./Orders.db'), listed.join(' '));
    assert.ok(listed.every((m) => m.startsWith('./') && !m.includes('web_users.db')), listed.join(' '));
    const bytes = fs.readFileSync(logs).toString('latin1');
    for (const secret of DEFAULT_SECRETS) assert.ok(!bytes.includes(secret), secret);
    const unpacked = path.join(work, 'unpacked');
    fs.mkdirSync(unpacked);
    execFileSync('tar', ['-xf', logs, '-C', unpacked]);
    execFileSync('tar', ['-xf', orders, '-C', unpacked]);
    for (const db of ['Storage.db', 'Orders.db']) {
      assert.equal(execFileSync('sqlite3', [path.join(unpacked, db), 'pragma integrity_check'],
        { encoding: 'utf8' }).trim(), 'ok', db);
    }
    assert.equal(execFileSync('sqlite3', [path.join(unpacked, 'Storage.db'),
      "select OpeartorPwd || '|' || ChargePwd || '|' || passwd from STORAGE_File_Url_Table"],
    { encoding: 'utf8' }).trim(), '||', 'the passwords blanked');
    assert.deepEqual(filesOf(path.join(station.root, 'tmp')).filter((f) => f.endsWith('.tar')), []);
    // Nothing ran: no file made by the serial number's command.
    assert.ok(!fs.existsSync(path.join(station.root, 'tmp', 'pwn')));
    assert.ok(!fs.existsSync('/tmp/pwn'));
    await delay(5000);
    assert.deepEqual(successes(), [1, 1], 'once per insertion');
    assert.equal(filesOf(slot).length, 2);
  });

  await t.test('the card inserted again gets one more pair', async () => {
    await remove();
    await insert();
    await waitPrinted(station, 'ORDER EXPORT SUCCESS', 2);
    await waitPrinted(station, 'ERROR RECORD EXPORT SUCCESS', 2);
    pairs = 2;
    assert.equal(filesOf(slot).length, 2, 'a blank card');
  });

  await t.test('a full card reports failure and gets no archive', async () => {
    await remove();
    assert.equal(await station.sim('sd free 0'), 'ok');
    const failed = printed(station, 'ORDER EXPORT fail');
    await insert();
    await waitPrinted(station, 'ORDER EXPORT fail', failed + 1);
    await waitPrinted(station, 'ERROR RECORD EXPORT fail', 1);
    assert.deepEqual(successes(), [pairs, pairs]);
    assert.deepEqual(filesOf(slot), []);
    assert.match(station.process.lines.stderr.join('\n'), /SD free space insufficient/);
    assert.equal(await station.sim('sd free off'), 'ok');
  });

  await t.test('a card taken out during the copy reports failure and holds no archive', async () => {
    await remove();
    assert.equal(await station.sim('sd fail pull'), 'ok');
    const failed = [printed(station, 'ORDER EXPORT fail'), printed(station, 'ERROR RECORD EXPORT fail')];
    const from = station.log.length;
    await insert();
    await waitPrinted(station, 'ORDER EXPORT fail', failed[0] + 1);
    await waitPrinted(station, 'ERROR RECORD EXPORT fail', failed[1] + 1);
    assert.deepEqual(successes(), [pairs, pairs]);
    assert.equal(await station.sim('sd show'), 'present=0');
    assert.ok(station.logMatches(/^copy_to_sd failed$/, from).length >= 1, 'the copy was under way');
    const pulled = filesOf(`${slot}.pulled`);
    assert.ok(pulled.every((f) => !f.endsWith('.tar')), pulled.join(' '));
    assert.deepEqual(filesOf(path.join(station.root, 'tmp')).filter((f) => f.endsWith('.tar')), []);
    await station.waitForLog(/SD card gone: the next card is exported again/, { from });
  });

  await t.test("the display's export key on the order page exports the orders", async () => {
    await insert();
    await waitPrinted(station, 'ORDER EXPORT SUCCESS', pairs + 1);
    await waitPrinted(station, 'ERROR RECORD EXPORT SUCCESS', pairs + 1);
    const display = new Display(station);
    await display.waitForPage(1);
    await display.text('6000', '590318');  // the admin password
    await display.waitForPage(11);
    await display.key(9);
    await display.waitForPage(12);
    const from = station.log.length;
    await display.key(0x42);
    await station.waitForLog(/ORDER EXPORT SUCCESS/, { from });
    await display.waitForVar('2080', (v) => v === 'Export termine');
    const orders = filesOf(slot).filter((f) => f.startsWith('Orders_'));
    assert.equal(orders.length, 2, orders.join(' '));
  });
});
