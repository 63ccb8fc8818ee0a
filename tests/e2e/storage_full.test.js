// A full disk under a running station (its data folder on a small tmpfs
// that the test mounts in its own sandbox; skipped where it may not mount),
// against the strict test central system: a charge made while Orders.db
// cannot take a write is reported live and its steps kept; SIGTERM in the
// middle of a second charge still stops the station in order within 5 s,
// closing that charge with the moment it stopped and keeping the unwritten
// steps on the room Orders.pending reserved. With room again, the next
// start brings them into Orders.db and reports the cut charge: every
// charge in Orders.db and reported once.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const {
  CentralSystem, calls, statuses, heartbeatAfter, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, orderRows, pilotDuty } = require('./support/station');

// Moves the sandbox's data folder onto a tmpfs of `size`; false when the
// mount is refused (the folder is left as it was).
function mountSmallDisk(root, size) {
  const data = path.join(root, 'var', 'ocpp_data');
  const seed = `${data}.seed`;
  fs.renameSync(data, seed);
  fs.mkdirSync(data, { mode: 0o700 });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size},mode=0700`, 'tmpfs', data], { stdio: 'ignore' });
  } catch {
    fs.rmdirSync(data);
    fs.renameSync(seed, data);
    return false;
  }
  for (const name of fs.readdirSync(seed)) fs.copyFileSync(path.join(seed, name), path.join(data, name));
  fs.rmSync(seed, { recursive: true, force: true });
  return true;
}

function fillDisk(file) {
  const fd = fs.openSync(file, 'a');
  try {
    for (const size of [65536, 4096, 1]) {
      const block = Buffer.alloc(size, 0x66);
      try {
        for (;;) fs.writeSync(fd, block);
      } catch (error) {
        if (error.code !== 'ENOSPC') throw error;
      }
    }
  } finally {
    fs.closeSync(fd);
  }
}

function meterEnergy(station) {
  return station.sim('meter 0 show').then((shown) => Number(/energy=(\d+)/.exec(shown)[1]));
}

test('a full disk loses no order: each is in Orders.db and reported once, a charge cut by SIGTERM closed at the stop', async (t) => {
  const cs = await CentralSystem.start();
  let transactionId = 800;
  cs.handlers.StartTransaction = () => ({ transactionId: ++transactionId, idTagInfo: { status: 'Accepted' } });
  cs.handlers.StopTransaction = () => ({ idTagInfo: { status: 'Accepted' } });
  cs.handlers.BootNotification = () => ({ status: 'Accepted', currentTime: new Date().toISOString(), interval: 1 });
  let mounted = false;
  let data = null;
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
    simCommands: ['meter 0 max 16'],
    prepare: (s) => {
      data = path.join(s.root, 'var', 'ocpp_data');
      mounted = mountSmallDisk(s.root, '4m');
    },
  });
  t.after(async () => {
    try {
      await station.process.stop();
      if (mounted) execFileSync('umount', ['-l', data]);
      await station.stop();
    } finally {
      await cs.close();
    }
  });
  if (!mounted) {
    t.skip('no tmpfs can be mounted here');
    return;
  }
  const filler = path.join(data, 'filler');

  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitFor(() => statuses(cs, 1).includes('Available'), CONNECT_MS, 'connector 1 Available');
  fillDisk(filler);

  // A whole charge while the disk is full: reported live.
  let from = statuses(cs, 1).length;
  await station.sim('ev 0 plug');
  await waitFor(() => calls(cs, 'StartTransaction').length === 1, STEP_MS, 'the first StartTransaction');
  await waitFor(() => pilotDuty(station) !== '1000000', STEP_MS, 'the offer');
  await station.sim('ev 0 state C');
  await waitFor(async () => (await station.sim('gpio get 7')) === '1', STEP_MS, 'the contactor');
  await station.sim('ev 0 unplug');
  await waitFor(() => calls(cs, 'StopTransaction').length === 1, STEP_MS, 'the first StopTransaction');
  await waitFor(() => statuses(cs, 1).slice(from).slice(-1)[0] === 'Available', STEP_MS, 'Available again');
  await station.waitForLog(/\[ERR\] .*\[storage\] Orders\.db cannot be written/, { timeoutMs: STEP_MS });

  // A second charge, cut by SIGTERM while the EV draws.
  from = statuses(cs, 1).length;
  await station.sim('ev 0 plug');
  await waitFor(() => calls(cs, 'StartTransaction').length === 2, STEP_MS, 'the second StartTransaction');
  await waitFor(() => pilotDuty(station) !== '1000000', STEP_MS, 'the offer');
  await station.sim('ev 0 state C');
  await waitFor(() => statuses(cs, 1).slice(from).includes('Charging'), STEP_MS, 'Charging');
  const asked = Date.now();
  const exit = await station.process.stop('SIGTERM', 10000);
  const took = Date.now() - asked;
  assert.deepEqual(exit, { code: 0, signal: null }, station.log.slice(-30).join('\n'));
  assert.ok(took < 5000, `stopped in ${took} ms`);
  assert.equal(station.logMatches(/order steps not in Orders\.db at the stop: kept in \/var\/ocpp_data\/Orders\.pending/).length, 1);
  assert.equal(calls(cs, 'StopTransaction').length, 1, 'the cut charge is not reported yet');
  // The driver leaves while the station is down; the disk gets room again.
  await station.sim('ev 0 state B');
  await station.sim('ev 0 unplug');
  const atRestart = await meterEnergy(station);
  fs.unlinkSync(filler);

  station.startStation();
  // The stop closed the cut charge with the moment it stopped; the full disk
  // kept that step aside and the start writes it into Orders.db.
  await station.waitForLog(/\[storage\] the order steps kept in \/var\/ocpp_data\/Orders\.pending are in Orders\.db/,
    { timeoutMs: CONNECT_MS });
  const stop = await waitFor(() => calls(cs, 'StopTransaction')[1], CONNECT_MS, 'the cut charge reported');
  assert.equal(stop.payload.transactionId, 802);
  assert.equal(stop.payload.reason, 'Reboot');
  const stoppedAt = Date.parse(stop.payload.timestamp);
  assert.ok(stoppedAt >= asked - 1000 && stoppedAt <= asked + took + 1000,
    `stopped at ${stop.payload.timestamp}, asked at ${new Date(asked).toISOString()}`);
  assert.ok(Math.abs(stop.payload.meterStop - atRestart) <= 2, `meterStop ${stop.payload.meterStop}, meter ${atRestart}`);
  await waitFor(async () => {
    const rows = await orderRows(station.root);
    return rows.length === 2 && rows.every((r) => r.payFlag === 1) ? rows : null;
  }, STEP_MS, 'both orders settled in Orders.db');
  assert.deepEqual((await orderRows(station.root)).map((r) => [r.orderNum, r.endTime !== '', r.payFlag]),
    [[801, true, 1], [802, true, 1]]);
  await heartbeatAfter(cs, Date.now() + 3000, 'the upload');
  assert.equal(calls(cs, 'StartTransaction').length, 2, 'each start reported once');
  assert.equal(calls(cs, 'StopTransaction').length, 2, 'each stop reported once');
  cs.assertHealthy();
});
