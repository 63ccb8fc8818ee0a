// The SD card's upgrades against the strict test central system, with the
// simulator's card slot: a signed board pack waits while a gun charges,
// is installed once the gun is free (once per insertion), and the next
// BootNotification reports its version; the card then stands still until
// it is taken out.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { calls, IDENTITY, CONNECT_MS, STEP_MS } = require('./support/central_system');
const { waitFor, delay } = require('./support/station');
const { boardImage, tarPack, cardFolder, upgradeStation, chargeGun } = require('./support/upgrade_files');

test('an SD-card board pack: no install while a gun charges, then installed once and reported', async (t) => {
  const { cs, station, work, key, staged } = await upgradeStation(t);
  const image = boardImage(7);
  const pack = tarPack(work, 'PACK_V5.tar', { 'v0.1.3.98_OCPP.bin': image }, key.key);
  const card = cardFolder(work, [pack]);

  await t.test('a card inserted while a gun charges waits', async () => {
    await chargeGun(station, cs, 0);
    assert.equal(await station.sim(`sd insert ${card}`), 'ok');
    const { index } = await station.waitForLog(/SDUpgradeTask idle not/);
    assert.equal(station.logMatches(/SDUpgradeTask mouted/).length, 1);
    assert.match(await station.sim('sd show'), /^present=1 mounted=1 files=PACK_V5\.tar:\d+,PACK_V5\.tar\.sig:\d+$/);
    await delay(1500);
    assert.ok(!fs.existsSync(staged), 'nothing staged while the gun charges');
    assert.equal(station.logMatches(/SD upgrade package detected/, index).length, 0);
  });

  await t.test('the pack is installed once the gun is free, once', async () => {
    await station.sim('ev 0 unplug');
    await station.waitForLog(/SD upgrade package detected: \/mnt\/sdCard\/PACK_V5\.tar/, { timeoutMs: STEP_MS });
    await waitFor(() => fs.existsSync(staged), 10000, 'the staged image');
    assert.deepEqual(fs.readFileSync(staged), image);
    await station.waitForLog(/Display notice: MAJ carte par SD deja faite/);
    await delay(1500);
    assert.equal(station.logMatches(/SD upgrade package detected/).length, 1);
    assert.equal(station.logMatches(/Display notice: MAJ carte par SD deja faite/).length, 1, 'told once');
    for (const notice of ['Carte SD inseree', 'Fich. MAJ SD pret', 'Table UPdate_log prete']) {
      assert.equal(station.logMatches(new RegExp(`Display notice: ${notice}$`)).length, 1, notice);
    }
    assert.ok(!fs.existsSync(path.join(station.root, 'tmp', 'sd_upgrade_unpack')), 'the unpack folder is gone');
  });

  await t.test('the next BootNotification reports the staged version, and no Installed before a restart', async () => {
    const from = Date.now();
    await cs.close();
    await cs.listen();
    await cs.waitForClient(IDENTITY, CONNECT_MS);
    const boot = await waitFor(() => calls(cs, 'BootNotification').find((c) => c.at >= from), CONNECT_MS, 'a boot');
    assert.equal(boot.payload.firmwareVersion, 'v0.0.1.3.98_OCPP');
    // Past the log-in, where Installed would be sent before the statuses.
    await waitFor(() => calls(cs, 'StatusNotification').some((c) => c.at >= boot.at), CONNECT_MS, 'the statuses');
    assert.deepEqual(calls(cs, 'FirmwareStatusNotification'), [], 'the image runs only after a restart');
  });

  await t.test('taking the card out lets a card be used again', async () => {
    assert.equal(await station.sim('sd remove'), 'ok');
    await station.waitForLog(/Board_Upgrade_Success table dropped/);
    assert.equal(await station.sim('sd show'), 'present=0');
  });

  cs.assertHealthy();
});
