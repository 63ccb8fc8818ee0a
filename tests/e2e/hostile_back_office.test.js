// A random hostile back office. For HOSTILE_SECONDS, at a seed, the test
// central system answers each StartTransaction and StopTransaction of the
// station in a way drawn from the seed: at once, late (past the retry
// interval), never, with a CALLERROR, or by dropping the link (and a
// StartTransaction now and then with transactionId 0, or refused:
// transactionId 0 and its idTag Invalid, and so every later answer to that
// charge's StartTransaction); it also refuses connections for a while (its
// port closed, or the handshake answered 503), and sends the station
// remote starts, remote stops and configuration reads. Meanwhile EVs plug
// in, charge, pause and unplug on both guns (free mode), some while the
// station is offline. Then the EVs leave, the link is dropped once more so
// that the next log-in reports every stored order afresh, and from then on
// the back office answers everything at once until the station's orders
// are settled and every transactionId it handed out is stopped. It checks:
//   - the station never ended unasked, and ends with status 0 when asked;
//   - every transactionId handed out got an accepted StopTransaction, and
//     no StopTransaction of it came after that answer; every stop of one
//     id carries the same data;
//   - each charge (an order of Orders.db) billed under exactly one id, the
//     one its order keeps, with its energy; every other id handed out for
//     it stopped with no energy; no id handed out for a charge the station
//     does not know;
//   - a refused charge stopped within REFUSED_STOP_MS of its refusal (its
//     order ended, its contactor open unless a later charge of its gun
//     runs), and settled with no id and no energy billed (no
//     StopTransaction with its end);
//   - every CALL the back office sent answered once, on its connection;
//   - nothing sent on a connection before its BootNotification was
//     accepted;
//   - one connector's transaction messages in the order they arose: a
//     charge's start, its stop, then the next charge's start, unless the
//     earlier charge's message had failed its attempts on that connection
//     (support/connector_order.js, which allows for a message's way);
//   - the simulator's safety watch, and every message within the schemas.
// Any finding fails the test.
//
// The plan and the answers follow the seed; the station runs in real time,
// so a replay takes the same steps and draws, though the timing can
// differ. The seed is printed at the start:
//   test command:  a seed drawn at random, HOSTILE_SECONDS=180
//   replay:        HOSTILE_SEED=N HOSTILE_SECONDS=S node --test tests/e2e/hostile_back_office.test.js
//   more output:   HOSTILE_VERBOSE=1 (every step and answer as it goes)
// A failure keeps the station's log and every message of every connection
// in build/hostile/ (or the STATION_BUILD_DIR's).
'use strict';

const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const { createRPCError, NOREPLY } = require('ocpp-rpc');
const { CentralSystem, CONNECT_MS } = require('./support/central_system');
const { Station, waitFor, holdsFor, delay, orderRows, BUILD } = require('./support/station');
const { rng } = require('./support/random');
const { connectorOrder } = require('./support/connector_order');

const IDENTITY = 'HOSTILE';
const SEED = process.env.HOSTILE_SEED ? Number(process.env.HOSTILE_SEED) : 1 + Math.floor(Math.random() * 99999);
const SECONDS = Number(process.env.HOSTILE_SECONDS || 180);
const VERBOSE = process.env.HOSTILE_VERBOSE === '1';
if (!Number.isInteger(SEED) || SEED < 1 || !(SECONDS > 0)) {
  throw new Error('HOSTILE_SEED must be a whole number from 1 on, HOSTILE_SECONDS a number of seconds');
}
const INTERVAL_S = 10;
const ATTEMPTS = 2;
const OPEN = 1;  // an ocpp-rpc client's state
// A connection is dropped no sooner than this after the back office last
// sent on it, so the station has surely read what it was sent: an id
// handed out right before a drop is one the station knows.
const READ_MS = 3000;
// The station answers a CALL within one gun cycle; far more than that.
const ANSWER_MS = 30000;
// The orders settle and the ids are stopped within this once the back
// office is quiet.
const DRAIN_MS = 6 * 60000;
// Watched at the end for messages that must not come (a stop sent again):
// longer than two retry intervals.
const WATCH_MS = 3 * INTERVAL_S * 1000;
// A charge whose StartTransaction is refused has stopped within this.
const REFUSED_STOP_MS = 20000;

// How the back office answers a StopTransaction, with weights; a
// StartTransaction now and then also gets transactionId 0, which names no
// transaction, or a refusal of its charge's idTag with transactionId 0.
const ANSWERS = [['at once', 45], ['late', 15], ['never', 15], ['CALLERROR', 15], ['drop', 10]];
const START_ANSWERS = [...ANSWERS, ['transactionId 0', 3], ['refused', 5]];
const REFUSAL = { transactionId: 0, idTagInfo: { status: 'Invalid' } };
// The steps of the plan, with weights.
const STEPS = [['ev', 9], ['drop', 1], ['refuse', 1], ['remote start', 1.2], ['remote stop', 1.2], ['read', 0.6],
  ['wait', 1.5]];
const REMOTE_TAGS = ['REMOTE01', 'REMOTE02'];

function pick(random, table) {
  let r = random() * table.reduce((s, [, w]) => s + w, 0);
  let i = 0;
  while (r >= table[i][1]) r -= table[i++][1];
  return table[i][0];
}

// The plan: steps drawn from the seed, as many as the run takes (the first
// ones the same however long it runs). The EVs' states are the plan's own.
function makePlan(seed) {
  const random = rng(seed);
  const ev = ['A', 'A'];
  const steps = [];
  const next = () => {
    const step = { kind: pick(random, STEPS), gun: Math.floor(random() * 2), dwellMs: 500 + Math.floor(random() * 5500) };
    if (step.kind === 'ev') {
      const g = step.gun;
      const r = random();
      if (ev[g] === 'A') step.to = 'plug';
      else if (ev[g] === 'B') step.to = r < 0.65 ? 'C' : 'unplug';
      else step.to = r < 0.35 ? 'B' : 'unplug';
      ev[g] = { plug: 'B', unplug: 'A', B: 'B', C: 'C' }[step.to];
    }
    if (step.kind === 'drop') step.how = random() < 0.5 ? 'close' : 'terminate';
    if (step.kind === 'refuse') {
      step.how = random() < 0.5 ? 'port closed' : 'handshake 503';
      step.forMs = 10000 + Math.floor(random() * 35000);
    }
    if (step.kind === 'remote start') step.idTag = REMOTE_TAGS[Math.floor(random() * REMOTE_TAGS.length)];
    if (step.kind === 'remote start' || step.kind === 'remote stop') {
      // Mostly to a gun with an EV.
      const withEv = [0, 1].filter((g) => ev[g] !== 'A');
      if (withEv.length > 0 && random() < 0.8) step.gun = withEv[Math.floor(random() * withEv.length)];
    }
    steps.push(step);
    return step;
  };
  return { steps, step: (i) => steps[i] || next() };
}

function describe(step) {
  const what = { ev: step.to, drop: step.how, refuse: step.how && `${step.how} for ${step.forMs} ms`, 'remote start': step.idTag };
  const gun = ['ev', 'remote start', 'remote stop'].includes(step.kind) ? ` gun ${step.gun}` : '';
  return `${step.kind}${gun}${what[step.kind] ? ` ${what[step.kind]}` : ''} +${step.dwellMs}ms`;
}

// The test central system, each connection's messages kept on their own:
// conns[n] = { n, client, openedAt, closedAt, lastSentAt, messages: [{ outbound, message, text, at }] }.
class HostileCentralSystem extends CentralSystem {
  constructor() {
    super();
    this.conns = [];
  }

  attach(client) {
    const conn = { n: this.conns.length, client, openedAt: Date.now(), closedAt: null, lastSentAt: 0, messages: [] };
    this.conns.push(conn);
    client.conn = conn;
    client.on('message', ({ message, outbound }) => {
      const text = String(message);
      let parsed = null;
      try {
        parsed = JSON.parse(text);
      } catch {
        // a malformed message: the schema check reports it
      }
      conn.messages.push({ outbound, message: parsed, text, at: Date.now() });
      if (outbound) conn.lastSentAt = Date.now();
    });
    client.on('close', () => { conn.closedAt = Date.now(); });
    super.attach(client);
  }

  // The newest open connection whose BootNotification was accepted.
  loggedIn() {
    return [...this.conns].reverse().find((c) => c.closedAt === null && c.client.state === OPEN && bootAccepted(c) >= 0);
  }
}

// The index in conn.messages of the accepted answer to its
// BootNotification, or -1.
function bootAccepted(conn) {
  const boots = new Set(conn.messages.filter((m) => !m.outbound && m.message?.[0] === 2 && m.message[2] === 'BootNotification')
    .map((m) => m.message[1]));
  return conn.messages.findIndex((m) => m.outbound && m.message?.[0] === 3 && boots.has(m.message[1]) &&
    m.message[2].status === 'Accepted');
}

// What the connections carried, sorted out: the station's CALLs, the back
// office's answers and CALLs, the station's answers.
function ledger(cs) {
  const stationCalls = [];
  const ourCalls = [];
  const ourAnswers = new Map();      // `${conn}|${id}` -> [{ code, payload, at }]
  const stationAnswers = new Map();  // the same
  const add = (map, key, value) => (map.get(key) || map.set(key, []).get(key)).push(value);
  for (const conn of cs.conns) {
    for (const m of conn.messages) {
      if (!Array.isArray(m.message)) continue;
      const [type, id] = m.message;
      if (type === 2) {
        const call = { conn: conn.n, id, action: m.message[2], payload: m.message[3], at: m.at };
        (m.outbound ? ourCalls : stationCalls).push(call);
      } else {
        add(m.outbound ? ourAnswers : stationAnswers, `${conn.n}|${id}`,
          { code: type, payload: m.message[2], at: m.at });
      }
    }
  }
  stationCalls.sort((a, b) => a.at - b.at);
  const answersTo = (call) => ourAnswers.get(`${call.conn}|${call.id}`) || [];
  // Every id handed out: { id, start, at, sure } (sure: its connection
  // stayed up READ_MS after the answer, so the station read it).
  const ids = new Map();
  for (const start of stationCalls.filter((c) => c.action === 'StartTransaction')) {
    for (const a of answersTo(start).filter((x) => x.code === 3 && x.payload.transactionId !== 0)) {
      const closedAt = cs.conns[start.conn].closedAt;
      ids.set(a.payload.transactionId,
        { id: a.payload.transactionId, start, at: a.at, sure: closedAt === null || closedAt - a.at >= READ_MS });
    }
  }
  const stops = new Map();  // transactionId -> [{ call, acceptedAt }]
  for (const stop of stationCalls.filter((c) => c.action === 'StopTransaction')) {
    const accepted = answersTo(stop).filter((x) => x.code === 3).map((x) => x.at);
    add(stops, stop.payload.transactionId, { call: stop, acceptedAt: accepted.length > 0 ? Math.min(...accepted) : null });
  }
  return { stationCalls, ourCalls, ourAnswers, stationAnswers, answersTo, ids, stops };
}

const keyOf = (connectorId, idTag, timestamp, meterStart) => `${connectorId}|${idTag.toUpperCase()}|${timestamp}|${meterStart}`;
const startKey = (p) => keyOf(p.connectorId, p.idTag, p.timestamp, p.meterStart);
const rowKey = (r) => keyOf(r.gunNum, r.cardId, r.startTime, r.meterStartValue);

// Every check at the end: what each that fails found, as text.
function findings(cs, rows) {
  const found = [];
  const add = (check, text) => found.push(`${check}: ${text}`);
  const l = ledger(cs);
  // The charges whose StartTransaction an answer refused.
  const refused = new Set(l.stationCalls.filter((c) => c.action === 'StartTransaction' &&
    l.answersTo(c).some((a) => a.code === 3 && a.payload.idTagInfo?.status !== 'Accepted')).map((c) => startKey(c.payload)));
  const firstAccepted = (id) => {
    const times = (l.stops.get(id) || []).map((s) => s.acceptedAt).filter((at) => at !== null);
    return times.length > 0 ? Math.min(...times) : null;
  };

  // Every id handed out stopped once, nothing after; one stop's data.
  for (const [id, handed] of l.ids) {
    const stops = l.stops.get(id) || [];
    const acceptedAt = firstAccepted(id);
    if (acceptedAt === null) {
      if (handed.sure) add('stopped', `transaction ${id} handed out (conn ${handed.start.conn}) never got an accepted StopTransaction`);
      continue;
    }
    const after = stops.filter((s) => s.call.at > acceptedAt + READ_MS);
    if (after.length > 0) {
      add('no stop after', `transaction ${id}: ${after.length} StopTransaction after the one accepted at ${new Date(acceptedAt).toISOString()}: ` +
        after.map((s) => `${s.call.id} on conn ${s.call.conn} idTag ${s.call.payload.idTag}`).join(', '));
    }
    const data = (s) => JSON.stringify([s.call.payload.meterStop, s.call.payload.timestamp, s.call.payload.reason]);
    if (new Set(stops.map(data)).size > 1) {
      add('one stop', `transaction ${id}: StopTransactions with other data: ${[...new Set(stops.map(data))].join(' ')}`);
    }
    const tags = new Set(stops.map((s) => s.call.payload.idTag));
    if (tags.size > 1) add('one stop idTag', `transaction ${id}: StopTransactions under idTags ${[...tags].join(', ')}`);
  }
  for (const [id, stops] of l.stops) {
    if (!l.ids.has(id)) add('known id', `StopTransaction of transaction ${id}, never handed out: ${stops.map((s) => `${s.call.id} on conn ${s.call.conn}`).join(', ')}`);
  }

  // Each charge billed once, under its own id, with its energy.
  const rowOf = new Map(rows.map((r) => [rowKey(r), r]));
  const idsOf = new Map();
  for (const [id, handed] of l.ids) {
    const row = rowOf.get(startKey(handed.start.payload));
    if (!row) {
      if (handed.sure) add('charge known', `transaction ${id} handed out for a charge Orders.db does not hold: ${JSON.stringify(handed.start.payload)}`);
      continue;
    }
    (idsOf.get(row) || idsOf.set(row, []).get(row)).push(id);
  }
  for (const row of rows) {
    const what = `the charge of gun ${row.gunNum} from ${row.startTime}`;
    if (row.payFlag !== 1) add('settled', `${what} not settled: ${JSON.stringify(row)}`);
    const ids = idsOf.get(row) || [];
    if (refused.has(rowKey(row))) {
      // Never billed: no id, no stop with its end.
      if (ids.length > 0 || row.orderNum !== 0) {
        add('refused', `${what} refused, yet it keeps id ${row.orderNum} (handed out for it: ${ids.join(', ') || 'none'})`);
      }
      const stops = l.stationCalls.filter((c) => c.action === 'StopTransaction' && c.payload.timestamp === row.endTime &&
        c.payload.meterStop === row.meterEndValue);
      if (stops.length > 0) {
        add('refused', `${what} refused, yet stopped: ${stops.map((c) => `${c.id} of transaction ${c.payload.transactionId} on conn ${c.conn}`).join(', ')}`);
      }
      continue;
    }
    if (!ids.includes(row.orderNum)) {
      add('billed', `${what} keeps id ${row.orderNum}, not one handed out for it (${ids.join(', ') || 'none'})`);
      continue;
    }
    const energy = row.meterEndValue - row.meterStartValue;
    for (const id of ids) {
      const stop = (l.stops.get(id) || []).find((s) => s.acceptedAt !== null);
      if (!stop) continue;  // reported above
      const billed = stop.call.payload.meterStop - row.meterStartValue;
      const expected = id === row.orderNum ? energy : 0;
      if (billed !== expected) {
        add('billed', `${what}: transaction ${id} billed ${billed} Wh, not ${expected} (its own id ${row.orderNum}, energy ${energy} Wh, chargeWatt ${row.chargeWatt})`);
      }
    }
    if (energy !== row.chargeWatt) add('billed', `${what}: meterEnd - meterStart ${energy} Wh, chargeWatt ${row.chargeWatt}`);
  }

  // Every CALL of the back office answered once, on its connection.
  for (const call of l.ourCalls) {
    const answers = l.stationAnswers.get(`${call.conn}|${call.id}`) || [];
    const closedAt = cs.conns[call.conn].closedAt;
    const due = closedAt === null || closedAt - call.at >= ANSWER_MS;
    if (answers.length > 1 || (due && answers.length !== 1)) {
      add('answered once', `${call.action} ${call.id} on conn ${call.conn}: ${answers.length} answers`);
    }
  }
  const sentIds = new Set(l.ourCalls.map((c) => `${c.conn}|${c.id}`));
  for (const key of l.stationAnswers.keys()) {
    if (!sentIds.has(key)) add('answered once', `an answer to ${key} (conn|id), a CALL the back office did not send there`);
  }

  // Nothing before the BootNotification was accepted.
  for (const conn of cs.conns) {
    const accepted = bootAccepted(conn);
    const before = conn.messages.slice(0, accepted < 0 ? conn.messages.length : accepted)
      .filter((m) => !m.outbound && m.message?.[0] === 2 && m.message[2] !== 'BootNotification');
    if (before.length > 0) {
      add('boot first', `conn ${conn.n}: ${before.map((m) => `${m.message[2]} ${m.message[1]}`).join(', ')} before its BootNotification was accepted`,
        { conn: conn.n, before });
    }
  }

  // One connector's transaction messages in the order they arose.
  const chargeOf = (payload) => rowOf.get(startKey(payload));
  for (const text of connectorOrder({ calls: l.stationCalls, answersTo: l.answersTo, ids: l.ids, rows, chargeOf },
    { attempts: ATTEMPTS, intervalMs: INTERVAL_S * 1000 })) {
    add('connector order', text);
  }
  if (cs.failures.length > 0) add('schemas', cs.failures.join('\n'));
  return found;
}

test(`a random hostile back office (seed ${SEED})`, { timeout: (SECONDS + 900) * 1000 }, async (t) => {
  console.log(`hostile back office seed=${SEED} seconds=${SECONDS} (replay: HOSTILE_SEED=${SEED} HOSTILE_SECONDS=${SECONDS})`);
  const plan = makePlan(SEED);
  const answers = rng(SEED + 0x9E3779B9);  // the answers' own stream
  const tally = {};
  const count = (what) => { tally[what] = (tally[what] || 0) + 1; };
  const say = (text) => { if (VERBOSE) console.log(`hostile seed=${SEED}: ${text}`); };

  const cs = new HostileCentralSystem();
  await cs.listen();
  let quiet = false;  // answering everything at once
  let nextId = 1000;
  // A charge (its start key) is refused or handed ids, never both: once
  // refused, every answer to its StartTransaction refuses it.
  const refusedCharges = new Set();
  const chargesWithId = new Set();
  const makeAnswer = {
    StartTransaction: (params) => {
      if (refusedCharges.has(startKey(params))) return REFUSAL;
      chargesWithId.add(startKey(params));
      return { transactionId: nextId++, idTagInfo: { status: 'Accepted' } };
    },
    StopTransaction: () => ({ idTagInfo: { status: 'Accepted' } }),
  };
  const pending = new Set();  // the back office's own tasks under way
  const track = (promise) => {
    const p = promise.catch(() => {}).finally(() => pending.delete(p));
    pending.add(p);
    return p;
  };

  // Drops a connection once nothing was sent on it for READ_MS.
  async function drop(client, how) {
    for (let wait; (wait = client.conn.lastSentAt + READ_MS - Date.now()) > 0;) await delay(wait);
    if (client.state !== OPEN) return;
    say(`drop conn ${client.conn.n} (${how})`);
    if (how === 'terminate') await client.close({ force: true });
    else await client.close({ code: 1001, reason: 'going away' });
  }

  // A refused charge stops: within REFUSED_STOP_MS its order has ended,
  // and its contactor is open unless a later charge of its gun runs.
  const refusalFindings = [];
  async function watchRefused(params, at) {
    const what = `the charge of gun ${params.connectorId} from ${params.timestamp}, refused at ${new Date(at).toISOString()}`;
    const until = at + REFUSED_STOP_MS;
    const ended = async () => (await orderRows(station.root)).some((r) => rowKey(r) === startKey(params) && r.endTime !== '');
    while (!(await ended())) {
      if (Date.now() > until) {
        refusalFindings.push(`refused stops: ${what}, has no ended order ${REFUSED_STOP_MS} ms later`);
        return;
      }
      await delay(250);
    }
    const contactor = await station.sim(`gpio get ${6 + params.connectorId}`);
    const later = (await orderRows(station.root)).some((r) => r.gunNum === params.connectorId && r.startTime > params.timestamp);
    if (contactor !== '0' && !later) refusalFindings.push(`refused stops: ${what}, has ended, its contactor still closed`);
  }

  for (const action of Object.keys(makeAnswer)) {
    cs.handlers[action] = (params, client, messageId) => {
      let how = quiet ? 'at once' : pick(answers, action === 'StartTransaction' ? START_ANSWERS : ANSWERS);
      if (how === 'refused' && chargesWithId.has(startKey(params))) how = 'at once';
      count(`${action} ${how}`);
      say(`${action} ${messageId} on conn ${client.conn.n}: ${how}`);
      switch (how) {
        case 'at once':
          return makeAnswer[action](params);
        case 'refused':
          if (!refusedCharges.has(startKey(params))) {
            refusedCharges.add(startKey(params));
            track(watchRefused(params, Date.now()));
          }
          return REFUSAL;
        case 'CALLERROR':
          throw createRPCError('InternalError', 'the back office failed to take it');
        case 'transactionId 0':
          return { transactionId: 0, idTagInfo: { status: 'Accepted' } };
        case 'late': {
          // Past the retry interval, before the next send of the same CALL.
          const lateMs = (INTERVAL_S + 1 + answers() * (INTERVAL_S - 4)) * 1000;
          track(delay(lateMs).then(() => {
            if (client.state === OPEN) client.sendRaw(JSON.stringify([3, messageId, makeAnswer[action](params)]));
          }));
          return NOREPLY;
        }
        case 'drop':
          track(drop(client, answers() < 0.5 ? 'close' : 'terminate'));
          return NOREPLY;
        default:
          return NOREPLY;
      }
    };
  }

  const station = await Station.start({
    config: {
      NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY,
      TransactionMessageAttempts: ATTEMPTS, TransactionMessageRetryInterval: INTERVAL_S, MeterValueSampleInterval: 30,
      ConnectionTimeOut: 30,
    },
    simCommands: ['meter 0 max 16', 'meter 1 max 16'],
  });
  let stopped = false;
  t.after(async () => {
    quiet = true;
    try {
      if (!stopped) await station.stop();
    } finally {
      await cs.close();
    }
  });

  const outDir = path.join(BUILD, 'hostile');
  const keep = () => {
    fs.mkdirSync(outDir, { recursive: true });
    const base = path.join(outDir, `hostile-${SEED}`);
    fs.writeFileSync(`${base}-plan.txt`, plan.steps.map((s, i) => `${i} ${describe(s)}`).join('\n') + '\n');
    fs.writeFileSync(`${base}-log.txt`, station.log.join('\n') + '\n');
    fs.writeFileSync(`${base}-messages.txt`, cs.conns.flatMap((c) => [
      `== conn ${c.n} opened ${new Date(c.openedAt).toISOString()} closed ${c.closedAt ? new Date(c.closedAt).toISOString() : '-'}`,
      ...c.messages.map((m) => `${new Date(m.at).toISOString()} ${m.outbound ? '>' : '<'} ${m.text}`),
    ]).join('\n') + '\n');
    return base;
  };
  const fail = (text) => {
    const base = keep();
    return new Error(`hostile back office seed=${SEED} seconds=${SECONDS}: ${text}\nreplay: HOSTILE_SEED=${SEED} ` +
      `HOSTILE_SECONDS=${SECONDS}; the plan, the station's log and every message in ${base}-*.txt`);
  };
  const alive = () => {
    if (station.process.exited) throw fail(`the station ended unasked: ${JSON.stringify(station.process.exited)}`);
  };

  await waitFor(() => cs.loggedIn(), CONNECT_MS, 'the first log-in');

  // EVs: what the plan set on each gun.
  const ev = ['A', 'A'];
  let refusal = null;  // { until, how, task } while connections are refused
  async function run(step) {
    const g = step.gun;
    switch (step.kind) {
      case 'ev':
        await station.sim(step.to === 'plug' || step.to === 'unplug' ? `ev ${g} ${step.to}` : `ev ${g} state ${step.to}`);
        ev[g] = { plug: 'B', unplug: 'A', B: 'B', C: 'C' }[step.to];
        count(`ev ${step.to}`);
        return;
      case 'drop': {
        const conn = cs.conns.at(-1);
        if (!conn || conn.client.state !== OPEN) return;
        count(`drop ${step.how}`);
        track(drop(conn.client, step.how));
        return;
      }
      case 'refuse': {
        if (refusal) return;
        count(`refuse ${step.how}`);
        const until = Date.now() + step.forMs;
        refusal = { until, how: step.how };
        refusal.task = track((async () => {
          try {
            const open = cs.conns.filter((c) => c.client.state === OPEN);
            if (step.how === 'port closed') {
              await Promise.all(open.map((c) => drop(c.client, 'terminate')));
              await cs.close();
            } else {
              cs.admit = () => Date.now() >= until || quiet;
              await Promise.all(open.map((c) => drop(c.client, 'close')));
            }
            while (Date.now() < until && !quiet) await delay(Math.min(500, until - Date.now()));
          } finally {
            cs.admit = () => true;
            refusal = null;
            if (!cs.server) await cs.listen();
          }
        })());
        return;
      }
      case 'remote start':
      case 'remote stop':
      case 'read': {
        const conn = cs.loggedIn();
        if (!conn) return;
        let call;
        if (step.kind === 'remote start') {
          call = ['RemoteStartTransaction', { connectorId: g + 1, idTag: step.idTag }];
        } else if (step.kind === 'remote stop') {
          // The newest id handed out for the gun's connector, if any.
          const ids = [...ledger(cs).ids.values()].filter((h) => h.start.payload.connectorId === g + 1);
          call = ['RemoteStopTransaction', { transactionId: ids.length > 0 ? ids.at(-1).id : 99999 }];
        } else {
          call = ['GetConfiguration', { key: ['HeartbeatInterval', 'TransactionMessageRetryInterval'] }];
        }
        count(step.kind);
        track(conn.client.call(...call, { callTimeoutMs: ANSWER_MS }));
        return;
      }
      default:
        count('wait');
    }
  }

  const end = Date.now() + SECONDS * 1000;
  let steps = 0;
  for (; Date.now() < end; steps++) {
    const step = plan.step(steps);
    say(`step ${steps}: ${describe(step)}`);
    await run(step);
    await delay(step.dwellMs);
    alive();
    const safety = await station.sim('safety');
    if (safety !== 'violations=0') throw fail(`safety watch after step ${steps} (${describe(step)}): ${safety}`);
  }

  // Winding down: the EVs leave; the back office answers everything at
  // once, takes connections again, and drops the link once more so that
  // the next log-in reports every stored order afresh.
  for (const g of [0, 1]) {
    if (ev[g] !== 'A') await station.sim(`ev ${g} unplug`);
  }
  quiet = true;
  cs.admit = () => true;
  if (refusal) await refusal.task;
  if (!cs.server) await cs.listen();
  const last = await waitFor(() => cs.loggedIn(), CONNECT_MS, 'a log-in after the hostile part').catch((e) => {
    alive();
    throw fail(e.message);
  });
  await drop(last.client, 'close');
  await waitFor(() => cs.conns.length > last.n + 1 && cs.loggedIn(), CONNECT_MS, 'the last log-in').catch((e) => {
    alive();
    throw fail(e.message);
  });
  console.log(`hostile seed=${SEED}: ${steps} steps in ${SECONDS} s, ${cs.conns.length} connections; ${JSON.stringify(tally)}`);

  // The stored work drains: every order settled, every id stopped.
  const drained = async () => {
    alive();
    if (!(await orderRows(station.root)).every((r) => r.payFlag === 1)) return false;
    const l = ledger(cs);
    return [...l.ids.values()].every((h) => !h.sure || (l.stops.get(h.id) || []).some((s) => s.acceptedAt !== null));
  };
  const drainedIn = await waitFor(drained, DRAIN_MS, 'the stored orders settled and every id stopped')
    .then(() => null, (e) => e.message);
  alive();
  await holdsFor(() => station.process.exited === null || `the station ended: ${JSON.stringify(station.process.exited)}`,
    WATCH_MS, 'watching after the drain').catch((e) => { throw fail(e.message); });

  const safety = await station.sim('safety');
  const rows = await orderRows(station.root);
  await Promise.all([...pending]);
  stopped = true;
  // An orderly stop (a sanitizer build checks for leaks on its way out).
  const exit = await station.process.stop('SIGTERM', 60000);
  await station.stop();

  const all = [...findings(cs, rows), ...refusalFindings];
  if (drainedIn) all.push(`drained: ${drainedIn}`);
  if (safety !== 'violations=0') all.push(`safety: ${safety}`);
  if (exit.code !== 0) all.push(`exit: the station's orderly stop ended with ${JSON.stringify(exit)}`);
  console.log(`hostile seed=${SEED}: ${rows.length} charges, ${ledger(cs).ids.size} transactionIds handed out; ` +
    `${all.length} findings`);
  if (all.length > 0) throw fail(`${all.length} findings:\n  ${all.join('\n  ')}`);
});
