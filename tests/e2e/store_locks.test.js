// The station's stores keep their locks while their files are archived:
// after a GetDiagnostics (its archive made, uploaded by FTP) and an export
// to an SD card, another program (sqlite3) reads every store and closes
// it, the station writes to its stores held open (a charging profile, a
// setting, the local list), and none of its descriptors points at a
// removed file: no log was taken away under it. Killed with SIGKILL
// right after, the station's writes are all in the files.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startOnlineStation, IDENTITY } = require('./support/central_system');
const { waitFor, runningClient, localList } = require('./support/station');
const { FileServer } = require('./support/file_servers');
const { workFolder, cardFolder } = require('./support/upgrade_files');

function sql(file, text) {
  return execFileSync('sqlite3', [file, text], { encoding: 'utf8' }).trim();
}

// A ChargePointMaxProfile with the id and limit given.
function maxProfile(id, limit) {
  return {
    connectorId: 0,
    csChargingProfiles: {
      chargingProfileId: id, stackLevel: id, chargingProfilePurpose: 'ChargePointMaxProfile',
      chargingProfileKind: 'Absolute', validTo: '2099-12-31T23:59:59.000Z',
      chargingSchedule: { chargingRateUnit: 'A', chargingSchedulePeriod: [{ startPeriod: 0, limit }] },
    },
  };
}

// The station's descriptors that point at a removed file.
function removedFilesOpen(pid) {
  const folder = `/proc/${pid}/fd`;
  const removed = [];
  for (const fd of fs.readdirSync(folder)) {
    try {
      const target = fs.readlinkSync(path.join(folder, fd));
      if (target.endsWith(' (deleted)')) removed.push(`${fd} -> ${target}`);
    } catch {
      // closed meanwhile
    }
  }
  return removed;
}

test('archives and an outside read leave the stores\' locks: no log removed, every write survives SIGKILL',
  async (t) => {
    const work = workFolder();
    t.after(() => fs.rmSync(work, { recursive: true, force: true }));
    const ftp = await FileServer.start('ftp', { users: ['diag:secret'] });
    t.after(() => ftp.stop());
    const { cs, station } = await startOnlineStation(t, { config: { Sn: 'LOCKS1' } });
    const client = await runningClient(cs, IDENTITY);
    const call = (method, params) => client.call(method, params, { callTimeoutMs: 20000 });
    const data = path.join(station.root, 'var', 'ocpp_data');
    const pid = station.process.proc.pid;
    const write = async (n) => {
      assert.deepEqual(await call('SetChargingProfile', maxProfile(n, 30 + n)), { status: 'Accepted' });
      assert.deepEqual(await call('ChangeConfiguration', { key: 'MeterValueSampleInterval', value: String(100 + n) }),
        { status: 'Accepted' });
      assert.deepEqual(await call('SendLocalList', {
        listVersion: n, updateType: 'Differential',
        localAuthorizationList: [{ idTag: `CARD${n}`, idTagInfo: { status: 'Accepted' } }],
      }), { status: 'Accepted' });
    };

    // The stores are open in the station, each with a first write.
    await write(1);

    // GetDiagnostics: the archive is made and uploaded.
    const from = Date.now();
    const answer = await call('GetDiagnostics', { location: ftp.url('/up', 'diag:secret') });
    assert.ok(answer.fileName, JSON.stringify(answer));
    await waitFor(() => cs.stationCalls().some((c) => c.at >= from && c.action === 'DiagnosticsStatusNotification' &&
      c.payload.status === 'Uploaded'), 30000, 'the upload');
    // An SD card: the orders and the data folder are exported to it.
    const logFrom = station.log.length;
    assert.equal(await station.sim(`sd insert ${cardFolder(work, [])}`), 'ok');
    await waitFor(() => station.process.lines.stdout.includes('ERROR RECORD EXPORT SUCCESS') &&
      station.process.lines.stdout.includes('ORDER EXPORT SUCCESS'), 30000, 'both exports');
    assert.ok(station.logMatches(/Archive .* made and checked/, logFrom).length >= 2);

    // Another program reads every store and closes it.
    const stores = fs.readdirSync(data).filter((name) => name.endsWith('.db'));
    for (const name of ['Storage.db', 'charging.db', 'Orders.db']) assert.ok(stores.includes(name), stores.join(' '));
    for (const name of stores) {
      assert.match(sql(path.join(data, name), 'select count(*) from sqlite_master;'), /^\d+$/, name);
    }
    assert.equal((await localList(station.root)).listVersion, 1, 'station-auth reads the local list');

    // The station writes again: nothing it holds open was removed.
    await write(2);
    assert.deepEqual(removedFilesOpen(pid), [], 'no descriptor of the station points at a removed file');

    await station.process.stop('SIGKILL');
    assert.equal(sql(path.join(data, 'charging.db'),
      'select group_concat(chargingProfileId) from charging_profile_Table order by chargingProfileId;'), '1,2');
    assert.equal(sql(path.join(data, 'Storage.db'), 'select MeterValueSampleInterval from OCPP_Configuration;'),
      '102');
    const list = await localList(station.root);
    assert.equal(list.listVersion, 2);
    assert.deepEqual(list.entries.map((e) => e.idTag).sort(), ['CARD1', 'CARD2']);
    cs.assertHealthy();
  });
