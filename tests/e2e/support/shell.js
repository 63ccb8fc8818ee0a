// Shell commands as a user types them at the repository's root, on a
// sandbox of their own, for the tests of scripts/run.sh and of the
// README's commands.
//
//   const env = scriptEnv(t);                         // a fresh sandbox, removed after t
//   const run = Shell.start('scripts/run.sh', env);   // a process group of its own
//   await run.waitForLine(/Station stopped/);
//   const status = await run.interrupt(60000);        // Ctrl-C: SIGINT to the group
//   t.after(() => run.stop());
//   startedBy(env.STATION_SANDBOX);                   // every process it started, still running
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { waitFor, BUILD, REPO } = require('./station');

// The environment of the scripts: a fresh sandbox (removed after the test
// `t`), the console on a free loopback port, the programs already built.
function scriptEnv(t) {
  const sandbox = fs.mkdtempSync(path.join(os.tmpdir(), 'station-script-'));
  t.after(() => fs.rmSync(sandbox, { recursive: true, force: true }));
  return {
    ...process.env,
    STATION_SANDBOX: sandbox,
    STATION_WEB_LISTEN: '127.0.0.1:0',
    STATION_BUILD_DIR: BUILD,
  };
}

// Groups still running. They do not get the terminal's Ctrl-C of the
// test run: they are ended when the test process ends, however it ends.
const running = new Set();
function endRunning(signal) {
  for (const shell of running) shell.signalGroup(signal);
}
let hooked = false;
function hookProcessEnd() {
  if (hooked) return;
  hooked = true;
  process.on('exit', () => endRunning('SIGTERM'));
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, () => {
      endRunning('SIGTERM');
      process.exit(130);
    });
  }
}

// The processes a script run on `sandbox` started and that still run:
// every one inherits its sandbox in STATION_SANDBOX. { pid, command } each.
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

class Shell {
  // Runs `text` with bash -e -o pipefail in `cwd` (the repository's root),
  // in a process group of its own (as a terminal runs a command line).
  static start(text, env, cwd = REPO) {
    return new Shell(text, env, cwd);
  }

  constructor(text, env, cwd = REPO) {
    this.text = text;
    this.env = env;
    this.lines = [];   // standard output and error as they came, one entry a line
    this.times = [];   // arrival (ms) of each line
    this.exited = null;
    this.proc = spawn('bash', ['-e', '-o', 'pipefail', '-c', text],
      { cwd, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      let rest = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        const parts = (rest + chunk).split('\n');
        rest = parts.pop();
        this.lines.push(...parts);
        this.times.push(...parts.map(() => Date.now()));
      });
    }
    hookProcessEnd();
    running.add(this);
    this.exitPromise = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        this.exited = { code, signal };
        running.delete(this);
        resolve(this.exited);
      });
    });
  }

  output() {
    return this.lines.join('\n');
  }

  // Waits for a line matching pattern from index `from` on; resolves with its index.
  waitForLine(pattern, timeoutMs, from = 0) {
    return waitFor(() => {
      const index = this.lines.findIndex((line, i) => i >= from && pattern.test(line));
      if (index >= 0) return index + 1;
      if (this.exited) throw new Error(`"${this.text}" ended (${JSON.stringify(this.exited)}):\n${this.output()}`);
      return 0;
    }, timeoutMs, () => `a line matching ${pattern} from "${this.text}"\n--- output so far:\n${this.lines.slice(-30).join('\n')}`)
      .then((found) => found - 1);
  }

  // Waits until the command has printed nothing for quietMs.
  waitForQuiet(quietMs, timeoutMs) {
    return waitFor(() => Date.now() - (this.times.at(-1) ?? 0) >= quietMs, timeoutMs,
      `"${this.text}" to print nothing for ${quietMs} ms`);
  }

  // Resolves with the exit code, or throws after timeoutMs (the group is
  // then killed).
  async wait(timeoutMs) {
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(resolve, timeoutMs, null); });
    const exited = await Promise.race([this.exitPromise, late]);
    clearTimeout(timer);
    if (exited === null) {
      await this.stop();
      throw new Error(`"${this.text}" did not end within ${timeoutMs} ms:\n${this.lines.slice(-30).join('\n')}`);
    }
    return exited.signal ? `signal ${exited.signal}` : exited.code;
  }

  // Ctrl-C: SIGINT to the whole group, as a terminal sends it; resolves
  // with the exit code.
  interrupt(timeoutMs) {
    this.signalGroup('SIGINT');
    return this.wait(timeoutMs);
  }

  signalGroup(signal) {
    try {
      process.kill(-this.proc.pid, signal);
    } catch (error) {
      if (error.code !== 'ESRCH') throw error;
    }
  }

  // Ends whatever is left of the group (a test's teardown): SIGTERM,
  // which the run script takes as Ctrl-C, then SIGKILL after 30 s.
  async stop() {
    if (this.exited) return;
    this.signalGroup('SIGTERM');
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(resolve, 30000, null); });
    if (await Promise.race([this.exitPromise, late]) === null) this.signalGroup('SIGKILL');
    clearTimeout(timer);
    await this.exitPromise;
  }
}

module.exports = { Shell, scriptEnv, startedBy, killStartedBy };
