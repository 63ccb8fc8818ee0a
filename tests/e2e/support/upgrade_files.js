// Upgrade files for the end-to-end tests: ELF board images, tar packs
// (made with tar, or with Python's tarfile for members tar would not
// write), signatures beside them, and SD cards as the simulator takes
// them (a folder whose copy `sd insert` puts in the slot).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { sign } = require('./file_servers');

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

module.exports = { boardImage, tarPack, cardFolder, workFolder };
