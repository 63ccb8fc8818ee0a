// A board pack from the SD card across the simulated reboot: installed at
// once while the guns are free, the station reset by the central system
// (the host build's reboot ends the process with 99 and the test starts
// it again on the same sandbox), then "Installed" after the first
// accepted BootNotification; the card left in the slot is not installed
// again until it is taken out.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { calls, IDENTITY, CONNECT_MS } = require('./support/central_system');
const { waitFor, runningClient } = require('./support/station');
const { boardImage, tarPack, cardFolder, upgradeStation } = require('./support/upgrade_files');

test('an SD-card board pack, the simulated reboot and Installed', async (t) => {
  // No trusted key configured: installed without an origin check, told at WARN.
  const { cs, station, work, staged } = await upgradeStation(t, { trusted: false });
  const image = boardImage(8);
  const card = cardFolder(work, [tarPack(work, 'PACK_V6.tar.gz', { 'v0.1.3.98_OCPP.bin': image })]);

  assert.equal(await station.sim(`sd insert ${card}`), 'ok');
  await waitFor(() => fs.existsSync(staged), 20000, 'the staged image');
  assert.deepEqual(fs.readFileSync(staged), image);
  assert.equal(station.logMatches(/No trusted signing key is configured/).length, 1);

  const client = await runningClient(cs, IDENTITY, CONNECT_MS);
  assert.deepEqual(await client.call('Reset', { type: 'Hard' }), { status: 'Accepted' });
  const exited = await waitFor(() => station.process.exited, 30000, 'the reboot');
  assert.equal(exited.code, 99);
  const restarted = Date.now();
  station.startStation();
  await runningClient(cs, IDENTITY, CONNECT_MS);
  const installed = await waitFor(() => calls(cs, 'FirmwareStatusNotification').find((c) => c.at >= restarted),
    10000, 'Installed');
  assert.equal(installed.payload.status, 'Installed');
  const boot = calls(cs, 'BootNotification').filter((c) => c.at >= restarted)[0];
  assert.ok(boot.at <= installed.at, 'after the BootNotification');

  // The card still in the slot stands still; taken out, the marker goes.
  await station.waitForLog(/Display notice: MAJ carte par SD deja faite/);
  assert.equal(station.logMatches(/SDUpgradeTask mouted/).length, 0);
  assert.equal(await station.sim('sd remove'), 'ok');
  await station.waitForLog(/Board_Upgrade_Success table dropped/);
  cs.assertHealthy();
});
