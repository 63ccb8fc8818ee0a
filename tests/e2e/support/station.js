// The simulator and the station on a fresh sandbox, for end-to-end tests.
//
//   const station = await Station.start({ config: { NetType: 1, OcppURL: url, ChargeId: 'CP1' } });
//   await station.waitForLog(/Connection established/);
//   await station.stop();
//
// Programs come from build/ (or the folder named by STATION_BUILD_DIR):
// station-sim plays the board, station-config writes Storage.db before the
// start, station is the charging station itself.
'use strict';

const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFile } = require('node:child_process');

const REPO = path.join(__dirname, '..', '..', '..');
const BUILD = process.env.STATION_BUILD_DIR || path.join(REPO, 'build');
const BIN = {
  station: path.join(BUILD, 'station'),
  sim: path.join(BUILD, 'station-sim'),
  config: path.join(BUILD, 'station-config'),
  orders: path.join(BUILD, 'station-orders'),
  auth: path.join(BUILD, 'station-auth'),
};

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls pred every `everyMs` (50) until it returns a truthy value; throws
// after timeoutMs. `what` names the condition: a text, or a function giving
// it at the time-out.
async function waitFor(pred, timeoutMs, what = 'condition', everyMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await pred();
    if (value) return value;
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${typeof what === 'function' ? what() : what}`);
    }
    await delay(everyMs);
  }
}

// Watches what must not happen: polls pred every 100 ms for `ms` and
// resolves once the time is over; throws as soon as pred returns anything
// but true (its text tells what happened). `what` names the window.
async function holdsFor(pred, ms, what) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const why = await pred();
    if (why !== true) throw new Error(`${what}: ${why}`);
    await delay(100);
  }
}

// A gun's pilot duty as the station set it (ns of 1 ms; 1000000 offers
// nothing). Gun 0 is pwmchip3, gun 1 pwmchip2.
function pilotFile(station, gun = 0) {
  return path.join(station.root, 'sys', 'class', 'pwm', `pwmchip${[3, 2][gun]}`, 'pwm0', 'duty_cycle');
}
function pilotDuty(station, gun = 0) {
  return fs.readFileSync(pilotFile(station, gun), 'utf8').trim();
}

// The current a pilot duty (ns of 1 ms) offers (IEC 61851-1), in A; 0 for none.
function dutyAmps(duty) {
  const permille = Number(duty) / 1000;
  if (permille >= 1000 || permille < 80) return 0;
  if (permille < 100) return 6;
  return permille <= 850 ? permille * 0.06 : (permille / 10 - 64) * 2.5;
}

// The current a gun's pilot duty offers, in A; 0 for none.
function pilotAmps(station, gun = 0) {
  return dutyAmps(pilotDuty(station, gun));
}

// A child process whose output is kept as lines.
class Child {
  constructor(file, args, env) {
    this.lines = { stdout: [], stderr: [] };
    this.times = { stdout: [], stderr: [] }; // arrival time (ms) of each line
    this.exited = null;
    this.proc = spawn(file, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    for (const stream of ['stdout', 'stderr']) {
      let rest = '';
      this.proc[stream].setEncoding('utf8');
      this.proc[stream].on('data', (chunk) => {
        const parts = (rest + chunk).split('\n');
        rest = parts.pop();
        this.lines[stream].push(...parts);
        const now = Date.now();
        this.times[stream].push(...parts.map(() => now));
      });
    }
    this.exitPromise = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        this.exited = { code, signal };
        resolve(this.exited);
      });
      this.proc.on('error', (error) => {
        this.exited = { error };
        resolve(this.exited);
      });
    });
  }

  async stop(signal = 'SIGTERM', timeoutMs = 5000) {
    if (this.exited) return this.exited;
    this.proc.kill(signal);
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), timeoutMs);
    const result = await this.exitPromise;
    clearTimeout(timer);
    return result;
  }
}

function run(file, args) {
  return new Promise((resolve, reject) => {
    execFile(file, args, (error, stdout, stderr) => {
      if (error) reject(new Error(`${path.basename(file)} ${args.join(' ')}: ${stderr || error.message}`));
      else resolve(stdout);
    });
  });
}

// The station's own order store in a sandbox, through station-orders:
// one order step (Name=Value fields), or every row as objects.
function orderStep(root, n, fields) {
  return run(BIN.orders, ['--root', root, 'step', String(n),
    ...Object.entries(fields).map(([name, value]) => `${name}=${value}`)]);
}

async function orderRows(root) {
  const text = await run(BIN.orders, ['--root', root, 'list']);
  return text.split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
}

// Holds a store of the sandbox locked, as another program would, with the
// "hold" command of its tool, until release() (SIGTERM to the holder;
// resolves with its exit code).
async function holdStore(tool, root, file) {
  const holder = spawn(tool, ['--root', root, 'hold'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  holder.stdout.on('data', (chunk) => { out += chunk; });
  const exited = new Promise((resolve) => holder.on('exit', (code) => resolve(code)));
  await waitFor(() => out.includes('held'), 10000, `the lock on ${file}`);
  return {
    release: async () => {
      holder.kill('SIGTERM');
      return exited;
    },
  };
}

// Orders.db, and the local list's user_tags.db.
function holdOrders(root) {
  return holdStore(BIN.orders, root, 'Orders.db');
}
function holdLocalList(root) {
  return holdStore(BIN.auth, root, 'user_tags.db');
}

// The sandbox's authorization stores through station-auth: the local list
// ({ listVersion, entries }), a cache entry seeded, the cache's size, the
// cache's entries ({ idTag, status, expiryDate, parentIdTag, cachedAt }), a
// local-list entry seeded, a card bound.
async function localList(root) {
  const [head, ...entries] = (await run(BIN.auth, ['--root', root, 'list']))
    .split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
  return { listVersion: head.listVersion, entries };
}

function cachePut(root, idTag, status, expiryDate) {
  return run(BIN.auth, ['--root', root, 'cache-put', idTag, status, ...(expiryDate ? [expiryDate] : [])]);
}

async function cacheCount(root) {
  return Number((await run(BIN.auth, ['--root', root, 'cache-count'])).trim());
}

async function cacheEntries(root) {
  return (await run(BIN.auth, ['--root', root, 'cache'])).split('\n').filter((line) => line !== '')
    .map((line) => JSON.parse(line));
}

function listPut(root, version, idTag, status, expiryDate) {
  return run(BIN.auth, ['--root', root, 'list-put', String(version), idTag, status,
    ...(expiryDate ? [expiryDate] : [])]);
}

function bindCard(root, idTag) {
  return run(BIN.auth, ['--root', root, 'bind', idTag]);
}

// Waits until the station's running session (logged in as `identity`)
// answers a CALL on `cs`, and returns its client. The station refuses a
// CALL that comes before its log-in is answered (SecurityError), and sends
// nothing but its BootNotification until then: the one probe on a
// connection goes once the station has sent another CALL on it, and waits
// for the rest of the time.
// Only a connection the station closes meanwhile sends the probe again, on
// its next connection; no answer, or an error, fails.
async function runningClient(cs, identity, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  const left = () => Math.max(deadline - Date.now(), 1);
  for (;;) {
    const client = await cs.waitForClient(identity, left());
    await waitFor(() => client.state !== 1 || client.stationMethods.some((m) => m !== 'BootNotification'),
      left(), 'the station\'s log-in');
    if (client.state !== 1) continue;
    try {
      await client.call('DataTransfer', { vendorId: 'price', data: '0' }, { callTimeoutMs: left() });
      return client;
    } catch (error) {
      if (client.state === 1) throw new Error(`the running session's probe failed: ${error.message}`);
    }
  }
}

// One control command to the simulator of a sandbox; resolves with its
// answer line.
function simCommand(root, command) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(path.join(root, 'run', 'sim.sock'));
    let answer = '';
    socket.setEncoding('utf8');
    socket.on('connect', () => socket.write(`${command}\n`));
    socket.on('data', (chunk) => {
      answer += chunk;
      if (answer.includes('\n')) {
        socket.end();
        resolve(answer.split('\n')[0]);
      }
    });
    socket.on('error', reject);
  });
}

class Station {
  // Makes a sandbox, starts the simulator, writes the configuration fields
  // given (names as in Storage.db), runs `prepare(station)` when given (to
  // seed files of the sandbox) and starts the station, or another program
  // that takes the sandbox from STATION_ROOT (`program`, a path).
  static async start({ config = {}, simCommands = [], program = BIN.station, env = {}, prepare = null } = {}) {
    const station = new Station(fs.mkdtempSync(path.join(os.tmpdir(), 'station-e2e-')));
    try {
      await station.startSimulator();
      for (const command of simCommands) await station.sim(command);
      await station.configure(config);
      if (prepare) await prepare(station);
      station.startStation(program, env);
    } catch (error) {
      await station.stop();
      throw error;
    }
    return station;
  }

  constructor(root) {
    this.root = root;
    this.simulator = null;
    this.process = null;
  }

  async startSimulator() {
    this.simulator = new Child(BIN.sim, ['--root', this.root]);
    await waitFor(() => this.simulator.lines.stdout.includes('ready') || this.simulator.exited,
      10000, 'the simulator');
    if (this.simulator.exited) {
      throw new Error(`station-sim ended: ${this.simulator.lines.stderr.join('\n')}`);
    }
  }

  async configure(fields) {
    const args = Object.entries(fields).map(([name, value]) => `${name}=${value}`);
    if (args.length > 0) await run(BIN.config, ['--root', this.root, ...args]);
  }

  // The web console listens on a free loopback port unless env says otherwise.
  startStation(program = BIN.station, env = {}) {
    this.started = { program, env };
    this.process = new Child(program, [],
      { STATION_ROOT: this.root, STATION_WEB_LISTEN: '127.0.0.1:0', STATION_LOG_LEVEL: '5', ...env });
  }

  // Stops the station (or takes note that it ended) and starts it again on
  // the same sandbox, as a power cycle would.
  async restart() {
    await this.process.stop();
    this.startStation(this.started.program, this.started.env);
  }

  // One simulator control command; resolves with its answer line.
  sim(command) {
    return simCommand(this.root, command);
  }

  // Presents a card on the simulated reader until the station has decided
  // on it (a log line matching `decision` from the presentation on), then
  // takes it away and waits until the reader counts it as gone (about 3 s
  // of no-card answers), when it polls with the key verify again. Resolves
  // with the decision's { line, index }.
  async presentCard(uid, decision, timeoutMs = 20000) {
    const from = this.log.length;
    await this.sim(`card present ${uid}`);
    const seen = await this.waitForLog(decision, { from, timeoutMs });
    await this.sim('card remove');
    await this.sim('card frames clear');
    await waitFor(async () => /20002a06ffffffffffffd303/i.test((await this.sim('card frames')).replace(/\s/g, '')),
      timeoutMs, 'the reader to count the card as gone');
    return seen;
  }

  // Sends a signal to the running program.
  signal(name) {
    if (this.process && !this.process.exited) this.process.proc.kill(name);
  }

  // The station's log lines (standard error) so far.
  get log() {
    return this.process ? this.process.lines.stderr : [];
  }

  // When the log line with this index arrived (ms since the epoch).
  logTime(index) {
    return this.process.times.stderr[index];
  }

  // Lines from index `from` on that match pattern.
  logMatches(pattern, from = 0) {
    return this.log.slice(from).filter((line) => pattern.test(line));
  }

  // Waits for a log line matching pattern at or after index `from`;
  // resolves with { line, index }.
  async waitForLog(pattern, { from = 0, timeoutMs = 30000 } = {}) {
    return waitFor(() => {
      if (this.process.exited) throw new Error(`the station ended: ${JSON.stringify(this.process.exited)}`);
      const lines = this.log;
      for (let i = from; i < lines.length; i++) {
        if (pattern.test(lines[i])) return { line: lines[i], index: i };
      }
      return null;
    }, timeoutMs, () => `a log line matching ${pattern}\n--- log so far:\n${this.log.slice(-40).join('\n')}`);
  }

  // Stops the station and the simulator and removes the sandbox. Every
  // end-to-end test ends here, so the simulator's safety watch is asked
  // first: a violation it counted (a contactor closed when it must not be)
  // fails the test. checkSafety: false skips the question, for a test that
  // breaks the rules on purpose.
  async stop({ checkSafety = true } = {}) {
    let safety = null;
    if (checkSafety && this.simulator && !this.simulator.exited) {
      safety = await this.sim('safety').catch((error) => `error: ${error.message}`);
    }
    if (this.process) await this.process.stop();
    if (this.simulator) await this.simulator.stop();
    fs.rmSync(this.root, { recursive: true, force: true });
    if (safety !== null && safety !== 'violations=0') {
      const count = /^violations=(\d+)/.exec(safety);
      throw new Error(count
        ? `the simulator saw ${count[1]} safety violation(s), the last: ${safety.slice(count[0].length + 1)}`
        : `the simulator's safety watch did not answer: ${safety}`);
    }
  }
}

module.exports = {
  Station, simCommand, waitFor, holdsFor, delay, runningClient, BIN, BUILD, REPO, orderStep, orderRows, holdOrders,
  holdLocalList, localList, cachePut, cacheCount, cacheEntries,
  listPut, bindCard, pilotFile, pilotDuty, dutyAmps, pilotAmps,
};
