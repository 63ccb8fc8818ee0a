// Upgrades handed over by the web console and SD packs that cannot be
// installed, against the strict test central system and the simulator: a
// signed board image uploaded while a gun charges is carried out once the
// gun is free, once; a display pack whose image the display's loader
// refuses fails cleanly (the board image of the same pack stays unstaged,
// the display version unchanged); a hostile pack is
// refused with its notice and writes nothing outside the unpack folder; a
// display pack the loader takes becomes the display's version.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { STEP_MS } = require('./support/central_system');
const { waitFor, delay } = require('./support/station');
const { webPort, curl, ConsoleSocket } = require('./support/console');
const { sign } = require('./support/file_servers');
const { boardImage, tarPack, cardFolder, upgradeStation, chargeGun } = require('./support/upgrade_files');

function dispVersion(station) {
  return execFileSync('sqlite3', [path.join(station.root, 'var', 'ocpp_data', 'Storage.db'),
    'select DispVersion from STORAGE_File_Url_Table'], { encoding: 'utf8' }).trim();
}

test('uploaded and SD upgrades the station carries out, waits for or refuses', async (t) => {
  const { cs, station, work, key, staged } = await upgradeStation(t);
  const port = await webPort(station);
  const ws = await ConsoleSocket.open(port);
  t.after(() => ws.close());
  const token = await ws.login('admin');
  const upload = (query, file) => curl(['-X', 'POST', '--data-binary', `@${file}`,
    '-H', 'Content-Type: application/octet-stream', '-H', `Authorization: Bearer ${token}`,
    `http://127.0.0.1:${port}/api/upgrade-upload?${query}`]);

  await t.test('a board image uploaded while a gun charges is carried out once the gun is free', async () => {
    await chargeGun(station, cs, 1);
    const image = boardImage(3);
    const file = path.join(work, 'v0.1.3.96_OCPP.bin');
    fs.writeFileSync(file, image);
    fs.writeFileSync(`${file}.sig`, sign(key.key, image));
    assert.equal((await upload('target=board&filename=v0.1.3.96_OCPP.bin', file)).status, 200);
    const signature = await upload('target=board&filename=v0.1.3.96_OCPP.bin.sig', `${file}.sig`);
    assert.deepEqual(JSON.parse(signature.body), { success: true, message: 'signature saved' });
    const [answer] = await ws.request({ type: 'start_uploaded_upgrade', token, displayUploaded: false,
      boardUploaded: true }, ['start_uploaded_upgrade']);
    assert.deepEqual(answer, { type: 'start_uploaded_upgrade', success: true, message: 'uploaded upgrade scheduled' });
    await station.waitForLog(/SDUpgradeTask2/);
    await delay(2500);
    assert.ok(!fs.existsSync(staged), 'nothing staged while the gun charges');
    assert.equal(station.logMatches(/SDUpgradeTask2/).length, 1, 'the wait is told once');

    await station.sim('ev 1 unplug');
    await station.waitForLog(/SDUpgradeTask3/, { timeoutMs: STEP_MS });
    await waitFor(() => fs.existsSync(staged), 10000, 'the staged image');
    assert.deepEqual(fs.readFileSync(staged), image);
    await station.waitForLog(/Image signature verified with trusted key 1 of 1/);
    await delay(1500);
    assert.equal(station.logMatches(/SDUpgradeTask3/).length, 1, 'carried out once');
    assert.deepEqual(fs.readdirSync(path.join(station.root, 'tmp', 'web_upgrade')), [], 'its files are removed');
    const [basic] = await ws.request({ type: 'get_basic_settings', token }, ['basic_settings_data']);
    assert.equal(basic.boardVersion, 'v0.0.1.3.96_OCPP');
  });

  await t.test('a display pack the display leaves unanswered fails cleanly', async () => {
    // The board image staged above left its marker: the card stands still
    // until it is taken out once.
    const pack = tarPack(work, 'PACK_D.tar', { 'V1.0.0.5_DISP.bin': 'display image',
      'v0.1.3.99_OCPP.bin': boardImage(9) }, key.key);
    const card = cardFolder(work, [pack]);
    assert.equal(await station.sim(`sd insert ${card}`), 'ok');
    await station.waitForLog(/Display notice: MAJ carte par SD deja faite/);
    assert.equal(await station.sim('sd remove'), 'ok');
    await station.waitForLog(/Board_Upgrade_Success table dropped/);
    assert.match(await station.sim('display loader silent'), /^ok/);
    const from = station.log.length;
    assert.equal(await station.sim(`sd insert ${card}`), 'ok');
    await station.waitForLog(/SD upgrade package detected: \/mnt\/sdCard\/PACK_D\.tar/, { from });
    await station.waitForLog(/Manual display upgrade failed/, { from });
    await station.waitForLog(/Display notice: Echec MAJ de l'ecran/, { from });
    assert.deepEqual(fs.readFileSync(staged), boardImage(3), 'the pack\'s board image is not staged');
    assert.equal(dispVersion(station), 'V1.0.0.4_DISP');
    assert.ok(!fs.existsSync(path.join(station.root, 'var', 'Download', 'app_disp')));
    await delay(2000);
    assert.equal(station.logMatches(/SD upgrade package detected/, from).length, 1, 'once per insertion');
    assert.equal(await station.sim('sd remove'), 'ok');
    assert.match(await station.sim('display loader answer'), /^ok/);
  });

  await t.test('a hostile pack is refused with its notice and writes nothing outside', async () => {
    const pack = tarPack(work, 'PACK_evil.tar', { 'v0.1.3.99_OCPP.bin': boardImage(5),
      '../../../../escaped': 'out', "it's $(touch made)": 'a name' }, key.key);
    const from = station.log.length;
    assert.equal(await station.sim(`sd insert ${cardFolder(work, [pack])}`), 'ok');
    await station.waitForLog(/Pack \/mnt\/sdCard\/PACK_evil\.tar refused: member "\.\.\/\.\.\/\.\.\/\.\.\/escaped" climbs out/,
      { from });
    await station.waitForLog(/Display notice: Echec decomp\. paquet SD/, { from });
    for (const made of ['escaped', 'made']) {
      for (const folder of [station.root, path.join(station.root, 'tmp'), path.dirname(station.root)]) {
        assert.ok(!fs.existsSync(path.join(folder, made)), path.join(folder, made));
      }
    }
    assert.deepEqual(fs.readFileSync(staged), boardImage(3));
    assert.equal(await station.sim('sd remove'), 'ok');
  });

  await t.test('a display pack goes through the display\'s loader and becomes its version', async () => {
    const pack = tarPack(work, 'PACK_E.tar', { 'V1.0.0.6_DISP.bin': 'display image six' }, key.key);
    const from = station.log.length;
    assert.equal(await station.sim(`sd insert ${cardFolder(work, [pack])}`), 'ok');
    await station.waitForLog(/SD upgrade package detected: \/mnt\/sdCard\/PACK_E\.tar/, { from });
    await waitFor(() => dispVersion(station).startsWith('V1.0.0.6_DISP'), 30000, 'the display\'s new version');
    assert.equal(station.logMatches(/Manual display upgrade failed/, from).length, 0);
    assert.deepEqual(fs.readFileSync(staged), boardImage(3), 'no board image in the pack, none staged');
    assert.equal(await station.sim('sd remove'), 'ok');
  });

  cs.assertHealthy();
});
