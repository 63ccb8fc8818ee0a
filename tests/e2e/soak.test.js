// Randomized safety soak: the station on the simulated board, both guns,
// driven by a plan drawn from a seed: EVs plugged and unplugged, EV state
// changes, every fault input raised and released, faults that must cut a
// charge (a residual-current or breaker trip, a lost lock, a hot gun)
// raised in a charge the soak starts first, card and remote starts
// and stops, the central system lost and back, reboots by Reset, and power
// cuts, half of them in a charge the soak starts first when it can: the
// station killed (SIGKILL), `power cut` in the simulator (every
// output drops as on an unpowered board), EVs left plugged (the resume
// case; ResumeAfterPowerLoss is drawn from the seed) or taken away while
// it is dark, and the station started again on the same sandbox. After
// every step the simulator's safety watch is asked; at the end:
//   - no safety violation,
//   - no gun left Finishing with its EV unplugged,
//   - every StartTransaction the central system got is stopped, and each
//     transaction is started and stopped exactly once (one CALL each),
//   - every order a power cut left open stopped with Reboot, reported
//     after the next BootNotification; no other stop gives Reboot,
//   - every fault recorded once per rise the soak made (a fault held
//     across a reboot or a cut is a new rise for the new run).
//
// The plan depends on the seed only: the run takes its steps in order for
// SOAK_SECONDS of real time (the station runs in real time), then winds
// down and checks. A failing seed is replayed with the same seed and a
// length that reaches the failing step.
//   CI (default):  SOAK_SEEDS=37,2427 SOAK_SECONDS=120, the seeds side by side
//                  (both reach a reboot, a power cut in a charge, a
//                  central-system loss, cards and faults; 2427 resumes cut
//                  charges, 37 does not)
//   long form:     SOAK_SEEDS=7 SOAK_SECONDS=1800
//   more output:   SOAK_VERBOSE=1 (every step as it runs)
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { CentralSystem, Transactions, stopAfter, calls, CONNECT_MS } = require('./support/central_system');
const { Station, waitFor, delay, runningClient, orderRows, BUILD } = require('./support/station');
const { rng } = require('./support/random');

const IDENTITY = 'SOAK';
const SETTLE_MS = 90000;
const SEEDS = (process.env.SOAK_SEEDS || '37,2427').split(',').map(Number);
const SECONDS = Number(process.env.SOAK_SECONDS || 120);
const VERBOSE = process.env.SOAK_VERBOSE === '1';
const CARDS = ['04A1B2C3', 'FFEE0011'];
const REMOTE_TAGS = ['REMOTE01', ...CARDS];
const DEFAULT_CABLE = 320;
// A fault input held or released this long is surely seen by the station
// (debounce at most 800 ms plus the 110 ms table check); the meter needs
// five silent turns, the card reader 51 empty reads (about 6 s).
const HOLD_MS = 1500;
const LONG_HOLD_MS = 9000;
// The fault scan starts 2 s after the station's tasks.
const SCAN_START_MS = 2000;
// An EV gone this long leaves its gun Finishing no more.
const FINISHING_MS = 15000;
const REBOOT = 6;  // the stored stop reason of Reboot

// Fault inputs. `on(model)` tells whether the input raises its fault in
// the soak's model of the board; `row` is its record; `hold` how long a
// level must last to be seen. Contactor feedback, lock and cable-coding
// faults depend on what the gun is doing, so only an upper bound is known:
// a record at most per rise the soak made (`bounded`).
const FAULTS = [
  ...[0, 1].flatMap((g) => [
    { name: `breaker ${g}`, set: `gpio set ${42 + g} 1`, clear: `gpio set ${42 + g} 0`, row: `${g + 1}|7|Disj. decl` },
    { name: `rcd ${g}`, set: `rcd ${g} trip`, clear: `rcd ${g} clear`, row: `${g + 1}|7|DDR decl.` },
    { name: `dc leak ${g}`, set: `leak ${g} stuck1`, clear: `leak ${g} follow`, row: `${g + 1}|7|Defaut DC 6mA` },
    { name: `pilot 0 V ${g}`, set: `ev ${g} cp 0`, clear: null, row: `${g + 1}|1|Err. CP`, gun: g },
    // The cable coding is not read while the gun wakes an EV up.
    { name: `no cable ${g}`, set: `cable ${g} 10`, clear: `cable ${g} ${DEFAULT_CABLE}`, row: `${g + 1}|1|Err. PP`,
      on: (m) => m.held.has(`no cable ${g}`) && m.ev[g] !== 'A' && !m.held.has(`pilot 0 V ${g}`), bounded: true },
    { name: `meter ${g}`, set: `meter ${g} silent`, clear: `meter ${g} answer`, row: `${g + 1}|9|Erreur comm. compteur MID`,
      hold: LONG_HOLD_MS },
    { name: `over-temperature ${g}`, set: `temp ${g} 105`, clear: `temp ${g} 25`, row: `${g + 1}|3|Surchauffe` },
    { name: `contactor welded ${g}`, set: `feedback ${g} stuck0`, clear: `feedback ${g} follow`,
      row: `${g + 1}|10|Defaut contacteur`, bounded: true },
    { name: `contactor open ${g}`, set: `feedback ${g} stuck1`, clear: `feedback ${g} follow`,
      row: `${g + 1}|10|Defaut contacteur`, bounded: true },
    { name: `lock ${g}`, set: `lock ${g} stuck0`, clear: `lock ${g} follow`, row: `${g + 1}|0|Echec ouv. verrou electr.`,
      bounded: true },
  ]),
  { name: 'supply', set: 'gpio set 207 1', clear: 'gpio set 207 0', row: "0|7|Coupure d'alim." },
  { name: 'card reader', set: 'card silent', clear: 'card answer', row: '0|11|Erreur comm. lecteur RFID',
    hold: LONG_HOLD_MS },
];
const FAULT = new Map(FAULTS.map((f) => [f.name, f]));
// The faults a charge is cut by, per gun.
const CHARGE_FAULTS = ['rcd', 'breaker', 'lock', 'over-temperature'];
const faultOn = (f, m) => (f.on ? f.on(m) : m.held.has(f.name));
// Feedback modes of one gun share the simulator's setting: one at a time.
const feedbackOf = (name) => (/^contactor (welded|open) (\d)$/.exec(name) || [])[2];

// The plan: steps drawn from the seed, as many as the run asks for (the
// first steps are the same however long it runs). Only the seed decides it.
function makePlan(seed) {
  const random = rng(seed);
  const pick = (n) => Math.floor(random() * n);
  const kinds = [
    ['plug', 4], ['ev state', 4], ['fault', 3], ['charge fault', 1.2], ['card', 2], ['remote start', 3],
    ['remote stop', 1.5],
    ['central system', 0.8], ['reboot', 0.4], ['power cut', 0.4], ['wait', 1.5],
  ];
  const total = kinds.reduce((s, [, w]) => s + w, 0);
  const steps = [];
  const firstCardGun = pick(2);
  let cardGun = firstCardGun;
  const plugged = [false, false];
  const shuffle = (list) => {
    for (let k = list.length - 1; k > 0; k--) {
      const j = pick(k + 1);
      [list[k], list[j]] = [list[j], list[k]];
    }
    return list;
  };
  let deck = [];
  const held = [];
  const next = () => {
    let r = random() * total;
    let i = 0;
    while (r >= kinds[i][1]) r -= kinds[i++][1];
    const step = { kind: kinds[i][0], gun: pick(2), dwellMs: 200 + pick(2300) };
    // EV states and most remote starts go to a gun with an EV, cards to
    // the card's gun: the plan keeps track of both.
    const withEv = [0, 1].filter((g) => plugged[g]);
    if (step.kind === 'ev state' && withEv.length === 0) step.kind = 'plug';
    if (step.kind === 'ev state' || (step.kind === 'remote start' && withEv.length > 0 && random() < 0.7)) {
      step.gun = withEv[pick(withEv.length)];
    }
    if (step.kind === 'card') step.gun = cardGun;
    if (step.kind === 'plug') plugged[step.gun] = !plugged[step.gun];
    if (step.kind === 'ev state') step.state = random() < 0.35 ? 'B' : 'C';
    if (step.kind === 'fault') {
      // Faults come from a shuffled deck, so every input is raised in
      // turn; the more are held, the likelier a release.
      if (held.length > 0 && random() < 0.45 + 0.2 * held.length) {
        step.fault = held.splice(pick(held.length), 1)[0];
        step.release = true;
      } else {
        if (deck.length === 0) deck = shuffle(FAULTS.map((f) => f.name));
        // One feedback mode per gun at a time: a second one waits in the deck.
        const k = deck.findIndex((name) => !held.some((h) => feedbackOf(h) !== undefined && feedbackOf(h) === feedbackOf(name)));
        if (k < 0) return next();
        step.fault = deck.splice(k, 1)[0];
        held.push(step.fault);
      }
    }
    if (step.kind === 'charge fault') {
      // A fault raised in a charge on a gun with an EV; a plain fault step
      // when no EV is there or the gun's charge faults are all held.
      const free = withEv.flatMap((g) => CHARGE_FAULTS.map((f) => `${f} ${g}`)).filter((f) => !held.includes(f));
      if (free.length === 0) {
        step.kind = 'fault';
        if (held.length === 0) return next();
        step.fault = held.splice(pick(held.length), 1)[0];
        step.release = true;
      } else {
        step.fault = free[pick(free.length)];
        step.gun = Number(step.fault.slice(-1));
        held.push(step.fault);
        // Not raised again from the deck while it is held.
        const k = deck.indexOf(step.fault);
        if (k >= 0) deck.splice(k, 1);
      }
    }
    if (step.kind === 'card') step.card = CARDS[pick(CARDS.length)];
    if (step.kind === 'remote start') step.idTag = REMOTE_TAGS[pick(REMOTE_TAGS.length)];
    if (step.kind === 'reboot') step.type = random() < 0.5 ? 'Hard' : 'Soft';
    if (step.kind === 'power cut') {
      // An EV stays plugged across the cut (the resume case) or is taken
      // away while the station is dark.
      // Half of the cuts come in a charge the soak starts first, if it can
      // (an EV plugged, the central system there).
      step.charge = withEv.length > 0 && random() < 0.5 ? withEv[pick(withEv.length)] : undefined;
      step.unplug = withEv.filter(() => random() < 0.35);
      for (const g of step.unplug) plugged[g] = false;
    }
    if (step.kind === 'reboot' || step.kind === 'power cut') {
      step.cardGun = pick(2);
      cardGun = step.cardGun;
    }
    steps.push(step);
    return step;
  };
  // Whether a charge cut by a power loss resumes by itself, from a stream
  // of its own so that the steps stay as they are.
  const resume = rng(seed + 0x9E3779B9)() < 0.5;
  return { firstCardGun, resume, steps, step: (i) => steps[i] || next() };
}

function describe(step) {
  const extra = step.state || (step.fault && `${step.release ? 'release' : 'raise'} ${step.fault}${step.kind === 'charge fault' ? ' in a charge' : ''}`) ||
    step.card || step.idTag || step.type ||
    [step.charge !== undefined && `in a charge on gun ${step.charge}`,
      step.unplug && step.unplug.length > 0 && `unplug ${step.unplug.map((g) => `gun ${g}`).join(', ')}`]
      .filter(Boolean).join(', ');
  const gun = ['fault', 'charge fault', 'central system', 'wait', 'power cut'].includes(step.kind) ? '' : ` gun ${step.gun}`;
  return `${step.kind}${gun}${extra ? ` ${extra}` : ''}${step.cardGun !== undefined ? ` (cards to gun ${step.cardGun})` : ''}`;
}

function faultRows(root) {
  try {
    return execFileSync('sqlite3', [path.join(root, 'var', 'ocpp_data', 'error_record.db'),
      'select gunNum, errorCode, errorDescription from Error_Record_Table order by rowid'],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim().split('\n').filter((line) => line !== '');
  } catch {
    return [];  // no record yet: no table
  }
}

async function soak(t, seed) {
  const plan = makePlan(seed);
  // Kept with the build's other outputs: the plan of each seed, and on a
  // failure the station's log beside it.
  fs.mkdirSync(path.join(BUILD, 'soak'), { recursive: true });
  const planFile = path.join(BUILD, 'soak', `soak-plan-${seed}.txt`);
  const writePlan = () =>
    fs.writeFileSync(planFile, plan.steps.map((s, i) => `${i} ${describe(s)} +${s.dwellMs}ms`).join('\n') + '\n');
  console.log(`soak seed=${seed} seconds=${SECONDS} resume after a power loss=${plan.resume}`);

  const cs = await CentralSystem.start();
  // One transactionId per start (from 1000); a CALL sent again after a lost
  // answer carries the same connector and timestamp and gets the same one.
  cs.transactions = new Transactions(1000);
  const transactionOf = cs.transactions;
  const keyOf = Transactions.keyOf;
  const station = await Station.start({
    config: {
      NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY, AuthenticationType: 0,
      LocalAuthorizeOffline: 1, AllowOfflineTxForUnknownId: 1, ConnectionTimeOut: 15,
      ResumeAfterPowerLoss: plan.resume ? 1 : 0,
    },
    env: { STATION_CARD_GUN: String(plan.firstCardGun) },
  });
  stopAfter(t, station, cs);
  await cs.waitForClient(IDENTITY, CONNECT_MS);

  // The soak's model of the board: what it set, and since when.
  const model = { ev: ['A', 'A'], held: new Set(), csUp: true };
  const on = new Map(FAULTS.map((f) => [f.name, false]));
  const since = new Map(FAULTS.map((f) => [f.name, Date.now()]));
  const rises = new Map(FAULTS.map((f) => [f.name, 0]));
  const evGoneAt = [Date.now(), Date.now()];
  const counts = {};
  const count = (name) => { counts[name] = (counts[name] || 0) + 1; };
  let logsBefore = [];  // log lines of the station runs before the current one
  const cutOrders = [];  // orders open when the power went: { connectorId, timestamp, cutAt }

  const statusOf = (gun) => {
    const lines = station.logMatches(new RegExp(`^.*gun ${gun + 1} status: `));
    const last = lines[lines.length - 1];
    return last ? /status: (\w+)/.exec(last)[1] : null;
  };
  const pilotCommand = (g) => (model.ev[g] === 'A' ? `ev ${g} unplug` : `ev ${g} state ${model.ev[g]}`);

  // Applies a change of the model through `act`: every fault input whose
  // level it changes has first lasted its hold time, so the station saw it.
  async function change(mutate, act) {
    const next = { ev: [...model.ev], held: new Set(model.held), csUp: model.csUp };
    mutate(next);
    const changed = FAULTS.filter((f) => faultOn(f, next) !== on.get(f.name));
    for (const f of changed) {
      const wait = since.get(f.name) + (f.hold || HOLD_MS) - Date.now();
      if (wait > 0) await delay(wait);
    }
    await act();
    Object.assign(model, next);
    for (const f of changed) {
      on.set(f.name, !on.get(f.name));
      since.set(f.name, Date.now());
      if (on.get(f.name)) rises.set(f.name, rises.get(f.name) + 1);
    }
  }

  async function currentTransaction(gun) {
    const stopped = new Set(calls(cs, 'StopTransaction').map((c) => c.payload.transactionId));
    const open = [...transactionOf].filter(([key, id]) => key.startsWith(`${gun + 1}|`) && !stopped.has(id));
    return open.length > 0 ? open[open.length - 1][1] : 9999;
  }

  async function reboot(step) {
    if (!model.csUp) await centralSystem(true);
    const client = await runningClient(cs, IDENTITY, CONNECT_MS);
    const answer = await client.call('Reset', { type: step.type }).catch((error) => ({ error: error.message }));
    if (answer.status !== 'Accepted') throw new Error(`Reset answered ${JSON.stringify(answer)}`);
    const exited = await waitFor(() => station.process.exited, SETTLE_MS, 'the reboot');
    assert.equal(exited.code, 99, 'the host build ends as a reboot');
    await startAgain(step.cardGun);
  }

  // The supply lost: the station dies where it stands, every output of the
  // board drops, the EVs stay unless the plan takes some away, and the
  // station starts again on the same sandbox once the supply is back.
  // Starts a charge on the gun when it can (an EV plugged, the central
  // system there): a remote start, the EV asking. A fault held may keep it
  // from charging: then what comes next comes all the same. True when the
  // contactor closed.
  async function startCharge(g) {
    const client = model.csUp && [...cs.clients].reverse().find((c) => c.identity === IDENTITY && c.state === 1);
    if (g === undefined || model.ev[g] === 'A' || model.held.has(`pilot 0 V ${g}`) || !client) return false;
    await client.call('RemoteStartTransaction', { connectorId: g + 1, idTag: REMOTE_TAGS[0] }).catch(() => {});
    await change((m) => { m.ev[g] = 'C'; }, () => station.sim(`ev ${g} state C`));
    return waitFor(async () => (await station.sim(`gpio get ${7 + g}`)) === '1', 20000, 'the charge')
      .then(() => true, () => false);
  }

  async function powerCut(step) {
    if (await startCharge(step.charge)) count('charge before a power cut');
    // The run that dies has seen every fault level the soak set (and
    // recorded each rise), as after any change.
    for (const f of FAULTS) {
      const wait = since.get(f.name) + (f.hold || HOLD_MS) - Date.now();
      if (wait > 0) await delay(wait);
    }
    for (const g of [0, 1]) {
      if ((await station.sim(`gpio get ${7 + g}`)) === '1') count('power cut under load');
    }
    await station.process.stop('SIGKILL');
    assert.equal(await station.sim('power cut'), 'ok');
    // The orders the cut leaves open: closed with Reboot at the next start.
    for (const r of await orderRows(station.root)) {
      if (r.endTime === '') cutOrders.push({ connectorId: r.gunNum, timestamp: r.startTime, cutAt: Date.now() });
    }
    for (const g of step.unplug) {
      await change((m) => { m.ev[g] = 'A'; },
        () => (model.held.has(`pilot 0 V ${g}`) ? null : station.sim(`ev ${g} unplug`)));
      evGoneAt[g] = Date.now();
      count('unplug while dark');
    }
    await startAgain(step.cardGun);
  }

  // Starts the station again on the same sandbox, its cards on `cardGun`.
  async function startAgain(cardGun) {
    logsBefore = logsBefore.concat(station.log);
    station.startStation(station.started.program, { STATION_CARD_GUN: String(cardGun) });
    await station.waitForLog(/ station tasks started$/, { timeoutMs: CONNECT_MS });
    // A fault still raised is a new rise for the new run, once its scan runs.
    await delay(SCAN_START_MS + HOLD_MS + (model.held.has('card reader') ? LONG_HOLD_MS : 0));
    for (const f of FAULTS) {
      if (on.get(f.name)) rises.set(f.name, rises.get(f.name) + 1);
      since.set(f.name, Date.now());
    }
    if (model.csUp) await cs.waitForClient(IDENTITY, CONNECT_MS);
  }

  async function centralSystem(up) {
    if (up) await cs.listen();
    else await cs.close();
    model.csUp = up;
  }

  async function run(step) {
    const g = step.gun;
    switch (step.kind) {
      case 'plug': {
        const plugged = model.ev[g] !== 'A';
        if (plugged && (await station.sim(`gpio get ${7 + g}`)) === '1') count('unplug under load');
        await change((m) => { m.ev[g] = plugged ? 'A' : 'B'; },
          () => (model.held.has(`pilot 0 V ${g}`) ? null : station.sim(`ev ${g} ${plugged ? 'unplug' : 'plug'}`)));
        if (plugged) evGoneAt[g] = Date.now();
        count(plugged ? 'unplug' : 'plug');
        return;
      }
      case 'ev state':
        if (model.ev[g] === 'A') return;
        await change((m) => { m.ev[g] = step.state; },
          () => (model.held.has(`pilot 0 V ${g}`) ? null : station.sim(`ev ${g} state ${step.state}`)));
        count(`ev ${step.state}`);
        return;
      case 'charge fault': {
        if (await startCharge(g)) count('charge before a fault');
        const f = FAULT.get(step.fault);
        if ((await station.sim(`gpio get ${7 + g}`)) === '1') count(`${f.name.replace(/ \d$/, '')} under load`);
        await change((m) => m.held.add(f.name), () => station.sim(f.set));
        count(`raise ${f.name} in a charge`);
        return;
      }
      case 'fault': {
        const f = FAULT.get(step.fault);
        const raise = !step.release;
        await change((m) => (raise ? m.held.add(f.name) : m.held.delete(f.name)),
          () => station.sim(raise ? f.set : f.clear || pilotCommand(f.gun)));
        count(raise ? `raise ${f.name}` : 'release');
        return;
      }
      case 'card':
        if (model.held.has('card reader')) return;
        await station.sim(`card present ${step.card}`);
        await delay(2500);
        await station.sim('card remove');
        await station.sim('card frames clear');
        // The reader takes a new card once the last has been gone ~3 s.
        await waitFor(async () => /20002a06ffffffffffffd303/i.test((await station.sim('card frames')).replace(/\s/g, '')),
          20000, 'the reader to count the card as gone').catch(() => {});
        count('card');
        return;
      case 'remote start':
      case 'remote stop': {
        const client = model.csUp && [...cs.clients].reverse().find((c) => c.identity === IDENTITY && c.state === 1);
        if (!client) return;
        const call = step.kind === 'remote start'
          ? client.call('RemoteStartTransaction', { connectorId: g + 1, idTag: step.idTag })
          : client.call('RemoteStopTransaction', { transactionId: await currentTransaction(g) });
        await call.catch(() => {});
        count(step.kind);
        return;
      }
      case 'central system':
        await centralSystem(!model.csUp);
        count(model.csUp ? 'central system back' : 'central system lost');
        return;
      case 'reboot':
        await reboot(step);
        count(`reboot ${step.type}`);
        return;
      case 'power cut':
        await powerCut(step);
        count('power cut');
        return;
      default:
        count('wait');
    }
  }

  const failAt = (i, error, more = '') => {
    const from = Math.max(0, i - 15);
    const recent = plan.steps.slice(from, i + 1).map((s, k) => `  ${from + k} ${describe(s)}`).join('\n');
    writePlan();
    const logFile = planFile.replace('soak-plan-', 'soak-log-');
    fs.writeFileSync(logFile, logsBefore.concat(station.log).join('\n') + '\n');
    const failure = new Error(`soak seed=${seed} seconds=${SECONDS} failed at step ${i}: ` +
      `${error.message}${more}\nreplay: SOAK_SEEDS=${seed} (and SOAK_SECONDS long enough to reach it); plan in ${planFile}; ` +
      `station log in ${logFile}; steps up to it:\n${recent}`);
    console.log(failure.message);
    return failure;
  };

  const end = Date.now() + SECONDS * 1000;
  let steps = 0;
  for (let i = 0; Date.now() < end; i++, steps = i) {
    const step = plan.step(i);
    if (VERBOSE) console.log(`soak seed=${seed} step ${i}: ${describe(step)}`);
    try {
      await run(step);
      await delay(step.dwellMs);
      if (station.process.exited) throw new Error(`the station ended: ${JSON.stringify(station.process.exited)}`);
      const safety = await station.sim('safety');
      if (safety !== 'violations=0') throw new Error(`safety watch: ${safety}`);
      for (const gun of [0, 1]) {
        if (model.ev[gun] === 'A' && !model.held.has(`pilot 0 V ${gun}`) && Date.now() - evGoneAt[gun] > FINISHING_MS &&
            statusOf(gun) === 'Finishing') {
          throw new Error(`gun ${gun} Finishing ${FINISHING_MS} ms after its EV was unplugged`);
        }
      }
    } catch (error) {
      throw failAt(i, error);
    }
  }

  // Wind down: faults released, EVs gone, the central system back.
  try {
    for (const name of [...model.held]) {
      const f = FAULT.get(name);
      await change((m) => m.held.delete(name), () => station.sim(f.clear || `ev ${f.gun} unplug`));
    }
    for (const gun of [0, 1]) {
      if (model.ev[gun] === 'A') continue;
      await change((m) => { m.ev[gun] = 'A'; }, () => station.sim(`ev ${gun} unplug`));
      evGoneAt[gun] = Date.now();
    }
    for (const f of FAULTS) {
      const wait = since.get(f.name) + (f.hold || HOLD_MS) - Date.now();
      if (wait > 0) await delay(wait);
    }
    if (!model.csUp) await centralSystem(true);
    await cs.waitForClient(IDENTITY, CONNECT_MS);
  } catch (error) {
    throw failAt(steps, error);
  }
  const rows = faultRows(station.root);
  const log = logsBefore.concat(station.log);
  if (VERBOSE) fs.writeFileSync(planFile.replace('soak-plan-', 'soak-log-'), log.join('\n') + '\n');
  const starts = calls(cs, 'StartTransaction');
  writePlan();
  console.log(`soak seed=${seed}: ${steps} steps in ${SECONDS} s (plan in ${planFile}); ${JSON.stringify(counts)}; rises ${JSON.stringify(
    Object.fromEntries([...rises].filter(([, n]) => n > 0)))}; ${starts.length} StartTransaction; ${cutOrders.length} orders open at a power cut; ${rows.length} fault rows`);

  try {
    await checkEnd();
  } catch (error) {
    throw failAt(steps, error, `\nfault rows: ${JSON.stringify(faultRows(station.root))}`);
  }

  async function checkEnd() {
    for (const gun of [0, 1]) {
      await waitFor(() => statusOf(gun) === 'Available', SETTLE_MS,
        `gun ${gun} Available once its EV and the faults are gone (now ${statusOf(gun)})`);
    }

    // The station's orders settle first: an order made offline is reported
    // (start and stop) only once the central system is back, so the
    // transactions are counted after that.
    await waitFor(async () => (await orderRows(station.root)).every((r) => r.payFlag === 1), SETTLE_MS,
      'every order settled');

    // Transactions: each start reported once, each stopped and reported once.
    const byId = (action) => {
      const ids = new Map();
      for (const c of calls(cs, action)) {
        const id = action === 'StartTransaction' ? transactionOf.get(keyOf(c.payload)) : c.payload.transactionId;
        if (!ids.has(id)) ids.set(id, new Set());
        ids.get(id).add(c.id);  // a CALL sent again after a lost answer keeps its id
      }
      return ids;
    };
    await waitFor(() => [...byId('StartTransaction').keys()].every((id) => byId('StopTransaction').has(id)), SETTLE_MS,
      `every started transaction stopped (started ${[...byId('StartTransaction').keys()]}, stopped ${[...byId('StopTransaction').keys()]})`);
    for (const [id, messages] of byId('StartTransaction')) assert.equal(messages.size, 1, `transaction ${id} started once`);
    for (const [id, messages] of byId('StopTransaction')) {
      assert.ok(new Set(transactionOf.values()).has(id), `StopTransaction for ${id}, a transaction the central system started`);
      assert.equal(messages.size, 1, `transaction ${id} stopped once`);
    }

    // Orders a power cut left open: closed with Reboot when the station
    // started again, and reported so after that start's BootNotification;
    // no other stop gives Reboot (a Reset gives its own reason).
    const sent = cs.stationCalls();
    const rows = await orderRows(station.root);
    const cutIds = new Set();
    for (const o of cutOrders) {
      const what = `the order of connector ${o.connectorId} from ${o.timestamp}, open at a power cut`;
      const start = sent.find((c) => c.action === 'StartTransaction' && c.payload.connectorId === o.connectorId &&
        c.payload.timestamp === o.timestamp);
      assert.ok(start, `${what}: started`);
      const id = transactionOf.get(keyOf(start.payload));
      cutIds.add(id);
      const stop = sent.find((c) => c.action === 'StopTransaction' && c.payload.transactionId === id);
      const boot = sent.find((c) => c.action === 'BootNotification' && c.at >= o.cutAt);
      assert.equal(stop.payload.reason, 'Reboot', `${what}: stopped with Reboot`);
      assert.ok(boot && stop.at >= boot.at, `${what}: stop reported after the BootNotification`);
      const row = rows.find((r) => r.gunNum === o.connectorId && r.startTime === o.timestamp);
      assert.equal(row && row.stopReason, REBOOT, `${what}: stored with Reboot`);
    }
    for (const c of sent.filter((x) => x.action === 'StopTransaction' && x.payload.reason === 'Reboot')) {
      assert.ok(cutIds.has(c.payload.transactionId), `transaction ${c.payload.transactionId} stopped with Reboot without a power cut`);
    }

    // The station's own orders: one per transaction.
    const started = [...byId('StartTransaction').keys()].sort((a, b) => a - b);
    const orders = await orderRows(station.root);
    assert.deepEqual(orders.map((r) => r.orderNum).sort((a, b) => a - b), started, 'one order per transaction');

    // Faults: one record per rise.
    const expected = new Map();
    const bound = new Map();
    for (const f of FAULTS) {
      if (f.bounded) bound.set(f.row, (bound.get(f.row) || 0) + rises.get(f.name));
      else expected.set(f.row, (expected.get(f.row) || 0) + (f.never ? 0 : rises.get(f.name)));
    }
    const rowCount = (row) => faultRows(station.root).filter((r) => r === row).length;
    await waitFor(() => [...expected].every(([row, n]) => rowCount(row) >= n), 10000, 'the fault records').catch(() => {});
    for (const [row, n] of expected) assert.equal(rowCount(row), n, `${row}: one record per rise`);
    for (const [row, n] of bound) assert.ok(rowCount(row) <= n, `${row}: ${rowCount(row)} records for at most ${n} rises`);
    const unexpected = faultRows(station.root).filter((r) => !expected.has(r) && !bound.has(r));
    assert.deepEqual(unexpected, [], 'no record of a fault the soak did not make');
    const log = logsBefore.concat(station.log);
    assert.equal(log.filter((line) => /New (GUN|PILE)_ERROR/.test(line)).length, faultRows(station.root).length,
      'every record the station logged is in the file');
    cs.assertHealthy();
  }
}

test('randomized safety soak', { concurrency: true, timeout: (SECONDS * 3 + 600) * 1000 }, async (t) => {
  await Promise.all(SEEDS.map((seed) => t.test(`seed ${seed}`, (tt) => soak(tt, seed))));
});
