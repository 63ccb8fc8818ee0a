// scripts/run.sh stopped by Ctrl-C pressed twice: the second after the
// station's orderly stop, while the script ends the rest. Whenever it
// comes, nothing the script started is left running, and the script ends
// with status 0 or 130. And a Ctrl-C in the station's first moments, while
// the script still waits for the console's address: one orderly stop,
// status 0.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { simCommand, waitFor } = require('./support/station');
const { Shell, scriptEnv } = require('./support/shell');

const START_MS = 90000;
const STOP_MS = 60000;
const GONE_MS = 10000;

// The processes of this test's run: every one the script starts inherits
// its sandbox in STATION_SANDBOX. { pid, command } each.
function startedBy(sandbox) {
  const mark = `\0STATION_SANDBOX=${sandbox}\0`;
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environ = `\0${fs.readFileSync(`/proc/${entry}/environ`, 'utf8')}`;
      if (!environ.includes(mark)) continue;
      const command = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').join(' ').trim();
      if (command !== '') found.push({ pid: Number(entry), command });  // a zombie has no command line
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

// Whatever a failure leaves behind ends with the test.
function killStartedBy(sandbox) {
  for (const { pid } of startedBy(sandbox)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone meanwhile
    }
  }
}

test('scripts/run.sh: Ctrl-C 0.3 s after the station starts stops it in order', async (t) => {
  const env = scriptEnv(t);
  const run = Shell.start('scripts/run.sh', env);
  t.after(() => run.stop());
  try {
    // The station's own process (not the setsid before it).
    const isStation = ({ command }) => /^\S*\/station$/.test(command);
    await waitFor(() => startedBy(env.STATION_SANDBOX).some(isStation), START_MS, 'the station to start');
    const started = Date.now();
    assert.equal(await simCommand(env.STATION_SANDBOX, 'safety'), 'violations=0');
    // The moment of the Ctrl-C is what this test is about.
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, started + 300 - Date.now())));
    const consoleShown = run.lines.some((line) => /^Console: /.test(line));
    run.signalGroup('SIGINT');
    t.diagnostic(`Ctrl-C ${Date.now() - started} ms after the station started, ` +
      (consoleShown ? 'after' : 'before') + ' the console\'s line');

    const status = await run.wait(STOP_MS);
    const log = fs.readFileSync(path.join(env.STATION_SANDBOX, 'var', 'log', 'station.log'), 'utf8');
    assert.equal(status, 0, `exit status ${status}:\n${run.output()}\n--- station.log:\n${log}`);
    assert.equal(log.match(/ - Signal \d+: stopping the station$/mg)?.length, 1, log);
    assert.match(log, / - Station stopped in order$/m);
    assert.doesNotMatch(log, /ending at once/);
    assert.match(run.output(), /^-- stopping the station/m);
    assert.doesNotMatch(run.output(), /ended with status/);
    await waitFor(() => startedBy(env.STATION_SANDBOX).length === 0, GONE_MS,
      () => `every process the script started to end; left:\n${startedBy(env.STATION_SANDBOX)
        .map(({ pid, command }) => `${pid} ${command}`).join('\n')}`);
  } finally {
    killStartedBy(env.STATION_SANDBOX);
  }
});

test('scripts/run.sh: Ctrl-C twice, the second after the station stopped, leaves nothing running', async (t) => {
  const env = scriptEnv(t);
  const run = Shell.start('scripts/run.sh', env);
  t.after(() => run.stop());
  try {
    const header = await run.waitForLine(/^The station's log follows; Ctrl-C stops the station\.$/, START_MS);
    await run.waitForLine(/ - Starting status reporting$/, START_MS, header);

    const started = startedBy(env.STATION_SANDBOX).map(({ command }) => command).join('\n');
    for (const program of [/\/station-sim --root /, /central_system_main\.js /, /\/station$/m]) {
      assert.match(started, program, 'the script started it');
    }
    assert.equal(await simCommand(env.STATION_SANDBOX, 'safety'), 'violations=0');

    const before = run.lines.length;
    const first = Date.now();
    run.signalGroup('SIGINT');
    await run.waitForLine(/ - Station stopped in order$/, STOP_MS, before);
    const scriptRan = run.exited === null;
    run.signalGroup('SIGINT');
    t.diagnostic(`second Ctrl-C ${Date.now() - first} ms after the first, ` +
      (scriptRan ? 'while the script was ending' : 'after the script had ended'));

    const status = await run.wait(STOP_MS);
    assert.ok(status === 0 || status === 130, `exit status ${status}:\n${run.output()}`);
    await waitFor(() => startedBy(env.STATION_SANDBOX).length === 0, GONE_MS,
      () => `every process the script started to end; left:\n${startedBy(env.STATION_SANDBOX)
        .map(({ pid, command }) => `${pid} ${command}`).join('\n')}`);
  } finally {
    killStartedBy(env.STATION_SANDBOX);
  }
});
