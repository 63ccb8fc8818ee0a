// The board's serial devices pulled out while a gun charges (the simulator
// closes their pseudo-terminals, as pulled USB adapters would go): the
// silent coprocessor faults the guns and the contactor opens, the meter and
// card reader faults follow, the charge is stopped; the station stays quiet
// meanwhile (at most 50 log lines and a tenth of a core over 10 s of the
// lasting state, one ERR line per device). Put back, every link opens its
// device again by itself (one NOTICE each) and the guns are Available
// again. Station.stop() asks the safety watch.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const {
  startOnlineStation, calls, statusReports, waitForStatus, numberTransactions, contactorLine, chargeNow, STEP_MS,
} = require('./support/central_system');
const { waitFor, delay } = require('./support/station');

// The devices the station keeps open, with the names its log gives them.
const DEVICES = [['S3', 'I/O coprocessor'], ['S6', 'energy meters'], ['S2', 'card reader'], ['S1', 'display']];
const WINDOW_MS = 10000;
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

// The CPU time (user and system, every thread) the process has used, in s:
// fields 14 and 15 of /proc/PID/stat, counted after the command's name.
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS;
}

function linkLines(station, port, name, what, from) {
  return station.logMatches(new RegExp(`serial port /dev/tty${port} \\(${name}\\) ${what}`), from).length;
}

test('devices pulled out: Faulted, contactor open, quiet; put back: Available again', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  numberTransactions(cs, 300);
  await waitForStatus(cs, 2, 'Available');
  await chargeNow(cs, station, 0);
  const from = [1, 2].map((connectorId) => statusReports(cs, connectorId).length);
  const logFrom = station.log.length;

  assert.equal(await station.sim('port all close'), 'ok');
  await waitFor(async () => (await contactorLine(station, 0)) === 0, 5000, 'the contactor open');
  // The reader counts as lost after about 5 s of silent passes: its fault
  // is the last to be reported.
  for (const connectorId of [1, 2]) {
    await waitFor(() => statusReports(cs, connectorId).slice(from[connectorId - 1])
      .some((s) => s.status === 'Faulted' && s.errorCode === 'ReaderFailure'), STEP_MS,
    `connector ${connectorId} Faulted (ReaderFailure)`);
  }
  await waitFor(() => calls(cs, 'StopTransaction').length === 1, STEP_MS, 'the StopTransaction');
  const faults = statusReports(cs, 1).slice(from[0]).filter((s) => s.status === 'Faulted').map((s) => s.errorCode);
  assert.ok(faults.includes('PowerMeterFailure'), `the meter's fault: ${faults}`);

  // The lasting state, measured over a window of its own.
  const pid = station.process.proc.pid;
  const windowFrom = station.log.length;
  const cpuFrom = cpuSeconds(pid);
  const startedAt = Date.now();
  await delay(WINDOW_MS);
  const cpu = cpuSeconds(pid) - cpuFrom;
  const seconds = (Date.now() - startedAt) / 1000;
  const lines = station.log.slice(windowFrom);
  t.diagnostic(`${lines.length} log lines and ${cpu.toFixed(2)} s of CPU in ${seconds.toFixed(1)} s`);
  assert.ok(lines.length <= 50, `${lines.length} log lines in ${seconds} s:\n${lines.slice(-20).join('\n')}`);
  assert.ok(cpu <= seconds / 10, `${cpu} s of CPU in ${seconds} s`);
  for (const [port, name] of DEVICES) {
    assert.equal(linkLines(station, port, name, 'failed: Input/output error', logFrom), 1, `${name}: one ERR line`);
  }
  assert.equal(station.logMatches(/Failed to (write to|read from|open) serial port/, logFrom).length, 0);
  assert.equal(await contactorLine(station, 0), 0);

  // The EV leaves meanwhile; the station sees it once the coprocessor is back.
  await station.sim('ev 0 unplug');
  const back = [1, 2].map((connectorId) => statusReports(cs, connectorId).length);
  assert.equal(await station.sim('port all open'), 'ok');
  for (const connectorId of [1, 2]) await waitForStatus(cs, connectorId, 'Available', back[connectorId - 1]);
  for (const [port, name] of DEVICES) {
    await waitFor(() => linkLines(station, port, name, 'back', logFrom) === 1, STEP_MS, `${name} back`);
    assert.equal(linkLines(station, port, name, 'failed', logFrom), 1, `${name}: still one ERR line`);
  }
  assert.equal(calls(cs, 'StopTransaction').length, 1);
  cs.assertHealthy();
});
