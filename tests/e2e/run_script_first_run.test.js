// scripts/run.sh's first run on a fresh clone, cut short by Ctrl-C. In the
// install check, the configure, the build or the simulator's start, the
// script says so on the terminal (its own output, not build/run-build.log),
// ends with status 130 and leaves nothing running. A Ctrl-C right when the
// configure has written its cache leaves a build folder with the cache and
// no build.ninja: the next run configures again, builds and starts the
// station.
//
// The fresh clone is a copy of the tree without its build folders, built
// by the script itself (no STATION_BUILD_DIR). So that it costs seconds,
// not the minutes of a whole build, a compiler launcher hands each compile
// the object the normal build made with the same command
// (support/object_launcher.sh; the normal build must be current, as for
// every end-to-end test): the configure, the code generation, the linking
// and the station are real.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { simCommand, waitFor, BUILD, REPO } = require('./support/station');
const { Shell, scriptEnv, startedBy, killStartedBy } = require('./support/shell');

const PHASE_MS = 600000;   // up to the simulator's start: the rest of a build
const BUILD_MS = 600000;   // configure, link every program, start the station
const START_MS = 90000;    // the station's first connection
const STOP_MS = 60000;
const GONE_MS = 10000;
const STOPPED_EARLY = '-- stopped before the station started: the station was not started';

// A fresh clone: the tree without what builds and runs leave in it, its
// end-to-end packages linked (not installed again), removed after `t`.
function freshClone(t) {
  const clone = fs.mkdtempSync(path.join(os.tmpdir(), 'station-clone-'));
  t.after(() => fs.rmSync(clone, { recursive: true, force: true }));
  // Entry by entry: the test command keeps its temporary files in
  // build/tmp, inside the tree, and a copy of the whole tree into it fails.
  const left = (name) => name === '.git' || name === 'sandbox' || /^build($|-)/.test(name);
  for (const name of fs.readdirSync(REPO)) {
    if (left(name) || name === 'node_modules' || path.join(REPO, name) === BUILD) continue;
    fs.cpSync(path.join(REPO, name), path.join(clone, name), {
      recursive: true,
      filter: (from) => path.basename(from) !== 'node_modules' && from !== BUILD,
    });
  }
  fs.symlinkSync(path.join(REPO, 'tests', 'e2e', 'node_modules'), path.join(clone, 'tests', 'e2e', 'node_modules'));
  return clone;
}

// The environment of a user's first run in `clone`: the script builds
// there, its compiles served from the normal build.
function cloneEnv(t, clone) {
  const env = {
    ...scriptEnv(t),
    CMAKE_CXX_COMPILER_LAUNCHER: path.join(REPO, 'tests', 'e2e', 'support', 'object_launcher.sh'),
    STATION_OBJECTS_FROM: fs.realpathSync(BUILD),
    STATION_OBJECTS_TREE: fs.realpathSync(REPO),
    STATION_OBJECTS_COPY: fs.realpathSync(clone),
  };
  delete env.STATION_BUILD_DIR;
  return env;
}

// A run in `clone` gets Ctrl-C at the moment `seen` (polled every
// `everyMs`) first holds; it ends with 130 and the one line on the
// terminal. `what` names the moment.
async function interruptAt(t, clone, env, { what, seen, everyMs }) {
  const run = Shell.start('scripts/run.sh', env, clone);
  t.after(() => run.stop());
  try {
    await waitFor(seen, PHASE_MS, () => `${what}; the script printed:\n${run.output()}`, everyMs);
    run.signalGroup('SIGINT');
    const status = await run.wait(STOP_MS);
    assert.equal(status, 130, `${what}: exit status ${status}:\n${run.output()}`);
    const said = run.lines.filter((line) => line !== '');
    assert.equal(said.at(-1), STOPPED_EARLY, `${what}: the script printed:\n${run.output()}`);
    assert.equal(said.filter((line) => line.startsWith('-- ')).length, 1, run.output());
    const buildLog = path.join(clone, 'build', 'run-build.log');
    if (fs.existsSync(buildLog)) {
      assert.doesNotMatch(fs.readFileSync(buildLog, 'utf8'), /stopped before the station started/,
        `${what}: the line went to the build's log`);
    }
    assert.ok(!fs.existsSync(path.join(env.STATION_SANDBOX, 'var', 'log', 'station.log')),
      `${what}: the station was never started`);
    await waitFor(() => startedBy(env.STATION_SANDBOX).length === 0, GONE_MS,
      () => `${what}: every process the script started to end; left:\n${startedBy(env.STATION_SANDBOX)
        .map(({ pid, command }) => `${pid} ${command}`).join('\n')}`);
  } finally {
    killStartedBy(env.STATION_SANDBOX);
  }
}

test('scripts/run.sh: Ctrl-C in each phase of a first run says so on the terminal, status 130', async (t) => {
  const clone = freshClone(t);
  const env = cloneEnv(t, clone);
  // The moment, what shows it, whether the run starts on a fresh clone
  // (else on what the one before left), and whether the configure has
  // ended by then (null: either).
  const cases = [
    ['as the install check begins', /\/install-deps\.sh$/, true, null],
    // The configure takes a second or more: the Ctrl-C comes well inside it.
    ['as the configure begins', /^cmake -S \. -B build -G Ninja$/, true, false],
    ['as the build begins', /^cmake --build build /, true, true],
    // The build cut short above is done first.
    ['as the simulator starts', /\/station-sim --root /, false, true],
  ];
  for (const [moment, command, fresh, configured] of cases) {
    const what = `a Ctrl-C ${moment}`;
    if (fresh) fs.rmSync(path.join(clone, 'build'), { recursive: true, force: true });
    const seen = () => startedBy(env.STATION_SANDBOX).some((p) => command.test(p.command));
    await interruptAt(t, clone, env, { what, seen, everyMs: 50 });
    if (configured !== null) {
      assert.equal(fs.existsSync(path.join(clone, 'build', 'build.ninja')), configured,
        `${what}: the configure ${configured ? 'ended' : 'was cut short'}`);
    }
  }
});

test('scripts/run.sh: after a Ctrl-C right when the first configure wrote its cache, the next run configures, ' +
  'builds and starts the station', async (t) => {
  const clone = freshClone(t);
  const env = cloneEnv(t, clone);
  const cache = path.join(clone, 'build', 'CMakeCache.txt');
  const ninjaFile = path.join(clone, 'build', 'build.ninja');
  // Looked for often: build.ninja follows the cache within a tenth of a second.
  await interruptAt(t, clone, env,
    { what: 'a Ctrl-C once the configure wrote its cache', seen: () => fs.existsSync(cache), everyMs: 5 });
  assert.ok(fs.existsSync(cache));
  // The configure writes build.ninja a moment after the cache: one that
  // came in before the Ctrl-C goes, as a Ctrl-C a moment earlier leaves it.
  if (fs.existsSync(ninjaFile)) {
    t.diagnostic('the configure wrote build.ninja before the Ctrl-C ended it: removed');
    fs.rmSync(ninjaFile);
  } else {
    t.diagnostic('the Ctrl-C ended the configure before it wrote build.ninja');
  }

  const run = Shell.start('scripts/run.sh', env, clone);
  t.after(() => run.stop());
  try {
    const header = await run.waitForLine(/^The station's log follows; Ctrl-C stops the station\.$/, BUILD_MS);
    await run.waitForLine(/ - Starting status reporting$/, START_MS, header);
    const buildLog = fs.readFileSync(path.join(clone, 'build', 'run-build.log'), 'utf8');
    assert.match(buildLog, /^-- Build files have been written to: /m, 'the run configured the folder');
    assert.match(buildLog, /Linking CXX executable station$/m, 'and built the station');
    assert.ok(fs.existsSync(ninjaFile));
    const station = path.join(fs.realpathSync(clone), 'build', 'station');
    assert.ok(startedBy(env.STATION_SANDBOX).some(({ command }) => command === station),
      'the station the run built runs');
    assert.equal(await simCommand(env.STATION_SANDBOX, 'safety'), 'violations=0');
    assert.equal(await run.interrupt(STOP_MS), 0, run.output());
  } finally {
    killStartedBy(env.STATION_SANDBOX);
  }
});
