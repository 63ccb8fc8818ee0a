// Upgrade files for the end-to-end tests: ELF board images, tar packs
// (made with tar, or with Python's tarfile for members tar would not
// write), signatures beside them, and SD cards as the simulator takes
// them (a folder whose copy `sd insert` puts in the slot).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { sign, signingKey } = require('./file_servers');
const { startOnlineStation, waitForStatus, STEP_MS } = require('./central_system');
const { waitFor, pilotDuty } = require('./station');

// A board image: the ELF magic, the application marker, `size` bytes.
function boardImage(fill = 1, size = 131072) {
  const image = Buffer.alloc(size, fill);
  Buffer.from('\x7fELF_OCPP', 'latin1').copy(image);
  return image;
}

// A tar pack in `dir` holding the files ({ name: bytes }), members named
// as given (hostile names too), signed with `key` when given.
function tarPack(dir, name, files, key = null) {
  const src = fs.mkdtempSync(path.join(dir, 'pack-'));
  const list = Object.entries(files).map(([member, bytes], i) => {
    fs.writeFileSync(path.join(src, String(i)), bytes);
    return [member, path.join(src, String(i))];
  });
  const script = 'import sys, tarfile, json\n'
    + 'with tarfile.open(sys.argv[1], "w", format=tarfile.USTAR_FORMAT) as t:\n'
    + '    for name, source in json.loads(sys.argv[2]):\n'
    + '        t.add(source, arcname=name, recursive=False)\n';
  const pack = path.join(dir, name);
  execFileSync('/usr/bin/python3', ['-c', script, pack, JSON.stringify(list)]);
  fs.rmSync(src, { recursive: true, force: true });
  if (key) fs.writeFileSync(`${pack}.sig`, sign(key, fs.readFileSync(pack)));
  return pack;
}

// A folder standing for an SD card, holding copies of the files given
// and of their signatures.
function cardFolder(dir, files) {
  const card = fs.mkdtempSync(path.join(dir, 'card-'));
  for (const file of files) {
    for (const each of [file, `${file}.sig`]) {
      if (fs.existsSync(each)) fs.copyFileSync(each, path.join(card, path.basename(each)));
    }
  }
  return card;
}

function workFolder() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'station-upgrade-'));
}

// The online station of an upgrade test, with a work folder of its own
// (removed after the test) and, when `trusted`, a signing key whose public
// half the station trusts: { cs, station, work, key, staged }.
async function upgradeStation(t, { trusted = true } = {}) {
  const work = workFolder();
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const { cs, station } = await startOnlineStation(t);
  const key = trusted ? signingKey(work, 'trusted') : null;
  if (key) fs.copyFileSync(key.pub, path.join(station.root, 'var', 'ocpp_data', 'firmware_keys.pem'));
  return { cs, station, work, key, staged: path.join(station.root, 'var', 'Download', 'app') };
}

// Gun 0 or 1 charging: an EV plugged in, offered 32 A, asking at 6 V.
async function chargeGun(station, cs, gun) {
  await station.sim(`ev ${gun} plug`);
  await waitFor(() => pilotDuty(station, gun) === '533000', STEP_MS, 'the 32 A offer');
  await station.sim(`ev ${gun} state C`);
  await waitForStatus(cs, gun + 1, 'Charging', 0, STEP_MS);
}

module.exports = { boardImage, tarPack, cardFolder, workFolder, upgradeStation, chargeGun };
