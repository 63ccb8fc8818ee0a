// scripts/run.sh stopped by Ctrl-C pressed twice: the second after the
// station's orderly stop, while the script ends the rest. Whenever it
// comes, nothing the script started is left running, and the script ends
// with status 0 or 130.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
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
    // Whatever a failure leaves behind ends with the test.
    for (const { pid } of startedBy(env.STATION_SANDBOX)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // gone meanwhile
      }
    }
  }
});
