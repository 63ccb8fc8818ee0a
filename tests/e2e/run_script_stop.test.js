// scripts/run.sh stopped by Ctrl-C pressed twice: the second after the
// station's orderly stop, while the script ends the rest. Whenever it
// comes, it changes nothing: nothing the script started is left running,
// and the script ends with the station's status, 0. A second Ctrl-C 0.5 s
// after the first, while the station stops a charge that it cannot store
// (another program holds Orders.db), ends it at once (status 1). A
// Ctrl-C in the station's first moments, while the script still waits for
// the console's address: one orderly stop, status 0. And a Ctrl-C before
// the station is started: one line that says so, status 130.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { simCommand, waitFor, holdOrders } = require('./support/station');
const { Shell, scriptEnv, startedBy, killStartedBy } = require('./support/shell');

const START_MS = 90000;
const STOP_MS = 60000;
const GONE_MS = 10000;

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
    const log = fs.readFileSync(path.join(env.STATION_SANDBOX, 'var', 'log', 'station.log'), 'utf8');
    assert.equal(status, 0, `exit status ${status}:\n${run.output()}\n--- station.log:\n${log}`);
    assert.doesNotMatch(log, /ending at once/);
    assert.doesNotMatch(run.output(), /ended with status/);
    await waitFor(() => startedBy(env.STATION_SANDBOX).length === 0, GONE_MS,
      () => `every process the script started to end; left:\n${startedBy(env.STATION_SANDBOX)
        .map(({ pid, command }) => `${pid} ${command}`).join('\n')}`);
  } finally {
    killStartedBy(env.STATION_SANDBOX);
  }
});

test('scripts/run.sh: a second Ctrl-C 0.5 s after the first, while the station stops, ends it at once',
  async (t) => {
    const env = scriptEnv(t);
    const run = Shell.start('scripts/run.sh', env);
    t.after(() => run.stop());
    const sim = (command) => simCommand(env.STATION_SANDBOX, command);
    let holder = null;
    try {
      const header = await run.waitForLine(/^The station's log follows; Ctrl-C stops the station\.$/, START_MS);
      await run.waitForLine(/ - Starting status reporting$/, START_MS, header);
      // A charge, and another program holding Orders.db: the orderly stop
      // waits seconds to store the charge's end, long after the second Ctrl-C.
      assert.equal(await sim('ev 0 plug'), 'ok');
      await run.waitForLine(/ - gun 1: StartTransaction \S+ of the charge .* sent$/, START_MS, header);
      assert.equal(await sim('ev 0 state C'), 'ok');
      await waitFor(async () => (await sim('gpio get 7')) === '1', START_MS, 'the contactor to close');
      assert.equal(await sim('safety'), 'violations=0');
      holder = await holdOrders(env.STATION_SANDBOX);

      const first = Date.now();
      run.signalGroup('SIGINT');
      // The moment of the second Ctrl-C is what this test is about.
      await new Promise((resolve) => setTimeout(resolve, 500));
      run.signalGroup('SIGINT');
      t.diagnostic(`second Ctrl-C ${Date.now() - first} ms after the first`);

      const status = await run.wait(STOP_MS);
      const logs = path.join(env.STATION_SANDBOX, 'var', 'log');
      const log = fs.readFileSync(path.join(logs, 'station.log'), 'utf8');
      const stop = log.slice(log.search(/ - Signal \d+: stopping the station$/m));
      // The first Ctrl-C reached the station first and began the orderly
      // stop; the second ended it before that stop was done.
      assert.equal(stop.match(/ - Signal \d+: stopping the station$/mg).length, 1, log);
      assert.match(stop, / - Signal 2: stopping the station$/m, log);
      assert.match(stop, / - Stopping: contactors open, pilots offer nothing$/m, log);
      assert.match(stop, / - Signal \d+ while stopping: ending at once$/m, log);
      assert.doesNotMatch(stop, / - Station stopped in order$|did not stop within/m);
      assert.equal(status, 1, `exit status ${status}:\n${run.output()}`);
      assert.match(run.output(), /^-- stopping the station/m);
      assert.match(run.output(), /^-- the station ended with status 1;/m);
      await waitFor(() => startedBy(env.STATION_SANDBOX).length === 0, GONE_MS,
        () => `every process the script started to end; left:\n${startedBy(env.STATION_SANDBOX)
          .map(({ pid, command }) => `${pid} ${command}`).join('\n')}`);
      // The simulator's safety watch saw nothing wrong until it ended.
      assert.doesNotMatch(fs.readFileSync(path.join(logs, 'sim.err'), 'utf8'), /safety violation/);
    } finally {
      killStartedBy(env.STATION_SANDBOX);
      if (holder) await holder.release();
    }
  });

test('scripts/run.sh: Ctrl-C 0.3 s after the script starts, before the station, says so and ends with 130',
  async (t) => {
    const env = scriptEnv(t);
    const stationLog = path.join(env.STATION_SANDBOX, 'var', 'log', 'station.log');
    const begun = Date.now();
    const run = Shell.start('scripts/run.sh', env);
    t.after(() => run.stop());
    try {
      // 0.3 s, and the script past its first lines: it runs a program of
      // its own (its subshells keep its command line).
      const script = /^\S*bash (-e -o pipefail -c )?scripts\/run\.sh$/;
      await waitFor(() => Date.now() - begun >= 300 &&
        startedBy(env.STATION_SANDBOX).some(({ command }) => !script.test(command)),
      START_MS, 'the script to run a program');
      assert.ok(!fs.existsSync(stationLog), 'the station is not started yet');
      run.signalGroup('SIGINT');
      t.diagnostic(`Ctrl-C ${Date.now() - begun} ms after the script started`);

      const status = await run.wait(STOP_MS);
      assert.equal(status, 130, run.output());
      const said = run.lines.filter((line) => line !== '');
      assert.equal(said.at(-1), '-- stopped before the station started: the station was not started', run.output());
      assert.equal(said.filter((line) => line.startsWith('-- ')).length, 1, run.output());
      assert.ok(!fs.existsSync(stationLog), 'the station was never started');
      await waitFor(() => startedBy(env.STATION_SANDBOX).length === 0, GONE_MS,
        () => `every process the script started to end; left:\n${startedBy(env.STATION_SANDBOX)
          .map(({ pid, command }) => `${pid} ${command}`).join('\n')}`);
    } finally {
      killStartedBy(env.STATION_SANDBOX);
    }
  });
