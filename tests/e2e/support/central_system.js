// The test central system: ocpp-rpc in strict mode on 127.0.0.1. Every
// message in either direction is checked against the OCPP 1.6 JSON
// schemas; a failure is recorded and assertHealthy() fails the test.
//
//   const cs = await CentralSystem.start();          // a free port
//   const url = `ws://127.0.0.1:${cs.port}/ocpp/`;
//   const client = await cs.waitForClient('CP1');
//   await cs.close();  await cs.listen();            // down and up again on the same port
//   stopAfter(t, station, cs);                       // the test's teardown
//   cs.admit = (handshake) => false;                 // refuses connections (HTTP 503) until set back
//   await waitForStatus(cs, 1, 'Charging', from);    // connector 1's reports from index `from` on
'use strict';

const assert = require('node:assert/strict');
const { RPCServer, createRPCError } = require('ocpp-rpc');
const { Station, waitFor } = require('./station');

const IDENTITY = 'CP1';     // the station's identity unless a test names another
const CONNECT_MS = 60000;   // start-up, network and first connection
const STEP_MS = 30000;      // one step of the charging flow on a loaded machine

function nowText() {
  return new Date().toISOString();
}

// The transactionIds a central system gave, by start: first, first + 1, ...
// A StartTransaction sent again after a lost answer carries the same
// connector, timestamp and idTag, and gets the id it got before.
class Transactions extends Map {
  constructor(first = 1) {
    super();
    this.first = first;
  }

  static keyOf(start) {
    return `${start.connectorId}|${start.timestamp}|${start.idTag}`;
  }

  // The id of this start (a StartTransaction payload), given now if new.
  idOf(start) {
    const key = Transactions.keyOf(start);
    if (!this.has(key)) this.set(key, this.first + this.size);
    return this.get(key);
  }
}

// Answers to the station's own CALLs; tests may replace any of them. A
// handler gets (params, client, messageId) and returns the answer, a
// promise of it, or ocpp-rpc's NOREPLY to send none.
function defaultHandlers(cs) {
  return {
    BootNotification: () => ({ status: 'Accepted', currentTime: nowText(), interval: 300 }),
    Heartbeat: () => ({ currentTime: nowText() }),
    StatusNotification: () => ({}),
    Authorize: () => ({ idTagInfo: { status: 'Accepted' } }),
    StartTransaction: (params) => ({ transactionId: cs.transactions.idOf(params), idTagInfo: { status: 'Accepted' } }),
    StopTransaction: () => ({}),
    MeterValues: () => ({}),
    DataTransfer: () => ({ status: 'UnknownVendorId' }),
    FirmwareStatusNotification: () => ({}),
    DiagnosticsStatusNotification: () => ({}),
  };
}

class CentralSystem {
  static async start(port = 0) {
    const cs = new CentralSystem();
    await cs.listen(port);
    return cs;
  }

  constructor() {
    this.port = 0;
    this.server = null;
    this.transactions = new Transactions();
    this.handlers = defaultHandlers(this);
    this.admit = () => true;    // whether a handshake is accepted
    this.handshakes = [];       // { identity, endpoint, url, headers, protocols }
    this.clients = [];          // connected RPCServerClients, newest last
    this.calls = [];            // CALLs from the station: { identity, messageId, method, params }
    this.messages = [];         // every message in either direction: { outbound, text, at }
    this.failures = [];         // schema failures and malformed messages
  }

  // Listens on the given port (the one used before when 0 and known).
  async listen(port = this.port) {
    const server = new RPCServer({ protocols: ['ocpp1.6'], strictMode: true });
    server.auth((accept, reject, handshake) => {
      this.handshakes.push({
        identity: handshake.identity,
        endpoint: handshake.endpoint,
        url: handshake.request.url,
        headers: handshake.headers,
        protocols: [...handshake.protocols],
      });
      if (this.admit(handshake)) accept();
      else reject(503, 'Service Unavailable');
    });
    server.on('client', (client) => this.attach(client));
    const httpServer = await server.listen(port, '127.0.0.1');
    this.port = httpServer.address().port;
    this.server = server;
  }

  attach(client) {
    this.clients.push(client);
    client.on('message', ({ message, outbound }) =>
      this.messages.push({ outbound, text: String(message), at: Date.now() }));
    client.on('strictValidationFailure', (event) => {
      this.failures.push(`schema: ${event.outbound ? 'to' : 'from'} station ${event.method}: ${event.error.message}`);
    });
    client.on('badMessage', ({ buffer, error }) => {
      this.failures.push(`bad message from station: ${String(buffer)}: ${error.message}`);
    });
    client.stationMethods = [];  // the actions of the station's CALLs on this connection
    client.handle(({ messageId, method, params }) => {
      client.stationMethods.push(method);
      this.calls.push({ identity: client.identity, messageId, method, params });
      const handler = this.handlers[method];
      if (!handler) throw new Error(`no handler for ${method}`);
      return handler(params, client, messageId);
    });
  }

  // Stops listening and drops every connection.
  async close() {
    if (!this.server) return;
    const server = this.server;
    this.server = null;
    await server.close({ force: true });
  }

  // The newest connection of the identity, once there is one.
  async waitForClient(identity, timeoutMs = 30000) {
    return waitFor(() => [...this.clients].reverse().find((c) => c.identity === identity && c.state === 1),
      timeoutMs, `station ${identity} to connect`);
  }

  // The newest open connection of any station, once there is one.
  async waitForAnyClient(timeoutMs = 30000) {
    return waitFor(() => [...this.clients].reverse().find((c) => c.state === 1), timeoutMs, 'a station to connect');
  }

  async waitForCall(method, timeoutMs = 30000) {
    return waitFor(() => this.calls.find((c) => c.method === method), timeoutMs, `a ${method} CALL`);
  }

  // Fails the test when any message broke the schemas or the framing.
  assertHealthy() {
    assert.deepEqual(this.failures, [], 'every OCPP message passes the OCPP 1.6 schemas');
  }

  // The station's CALLs as received, in order: { at, text, id, action, payload }.
  stationCalls() {
    const calls = [];
    for (const m of this.messages) {
      if (m.outbound) continue;
      const message = JSON.parse(m.text);
      if (message[0] === 2) {
        calls.push({ at: m.at, text: m.text, id: message[1], action: message[2], payload: message[3] });
      }
    }
    return calls;
  }
}

// The central system's answer to the station's CALL with this id:
// { code (3 CALLRESULT, 4 CALLERROR), payload, at }, or null.
function answerTo(cs, id) {
  for (const m of cs.messages) {
    if (!m.outbound) continue;
    const message = JSON.parse(m.text);
    if (message[0] !== 2 && message[1] === id) return { code: message[0], payload: message[2], at: m.at };
  }
  return null;
}

// The station's CALLs of one action, in order.
function calls(cs, action) {
  return cs.stationCalls().filter((c) => c.action === action);
}

// A connector's StatusNotifications, in order: { status, errorCode, at }.
function statusReports(cs, connectorId) {
  return calls(cs, 'StatusNotification')
    .filter((c) => c.payload.connectorId === connectorId)
    .map((c) => ({ status: c.payload.status, errorCode: c.payload.errorCode, at: c.at }));
}

// A connector's statuses as reported, in order.
function statuses(cs, connectorId) {
  return statusReports(cs, connectorId).map((s) => s.status);
}

// Waits for the connector to report `status` in one of its
// StatusNotifications from index `from` on; resolves with that report.
function waitForStatus(cs, connectorId, status, from = 0, timeoutMs = STEP_MS) {
  return waitFor(() => statusReports(cs, connectorId).slice(from).find((s) => s.status === status),
    timeoutMs, `connector ${connectorId} ${status}`);
}

// A Heartbeat sent at or after `at` (ms since the epoch), within graceMs of it.
function heartbeatAfter(cs, at, what, graceMs = 15000) {
  return waitFor(() => calls(cs, 'Heartbeat').find((c) => c.at >= at), at - Date.now() + graceMs,
    `a Heartbeat after ${what}`);
}

// After the test `t`: stops the station, then closes the central system,
// also when the stop throws (it fails the test; an open central system
// would keep node from exiting).
function stopAfter(t, station, cs) {
  t.after(async () => {
    try {
      await station.stop();
    } finally {
      await cs.close();
    }
  });
}

// A station connected as `identity` to the running test central system
// `cs`, its connector 1 reported Available; both are stopped after the
// test `t`. `config` adds or overrides configuration fields.
async function startStationOn(t, cs,
  { identity = IDENTITY, simCommands = [], timeoutMs = CONNECT_MS, config = {} } = {}) {
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: identity, ...config },
    simCommands,
  });
  stopAfter(t, station, cs);
  await cs.waitForClient(identity, timeoutMs);
  await waitForStatus(cs, 1, 'Available', 0, timeoutMs);
  return station;
}

// The same on a fresh test central system: { cs, station }.
async function startOnlineStation(t, options = {}) {
  const cs = await CentralSystem.start();
  const station = await startStationOn(t, cs, options);
  return { cs, station };
}

// Numbers the transactions from `first` on (see Transactions), so each stop
// can be matched to its start; the ids given are kept per connector in
// cs.transactionIds.
function numberTransactions(cs, first = 1) {
  cs.transactions = new Transactions(first);
  cs.transactionIds = {};
  cs.handlers.StartTransaction = (params) => {
    const transactionId = cs.transactions.idOf(params);
    (cs.transactionIds[params.connectorId] ||= []).push(transactionId);
    return { transactionId, idTagInfo: { status: 'Accepted' } };
  };
}

// A central system that accepts the station (Heartbeat every
// `heartbeatS`) and numbers its transactions from 100, but refuses every
// StartTransaction of the charge started at `refused.timestamp` (set once
// it is known) with a CALLERROR until `refused.taken`.
async function refusingCentralSystem(refused, heartbeatS = 5) {
  const cs = await CentralSystem.start();
  cs.handlers.BootNotification = () => ({ status: 'Accepted', currentTime: new Date().toISOString(), interval: heartbeatS });
  let next = 100;
  cs.handlers.StartTransaction = (params) => {
    if (params.timestamp === refused.timestamp && !refused.taken) {
      throw createRPCError('InternalError', 'this charge cannot be taken');
    }
    return { transactionId: next++, idTagInfo: { status: 'Accepted' } };
  };
  cs.handlers.StopTransaction = () => ({ idTagInfo: { status: 'Accepted' } });
  return cs;
}

// A central system that accepts the station with a Heartbeat every second
// (time seen passing) and accepts every StopTransaction.
async function acceptingCentralSystem() {
  const cs = await CentralSystem.start();
  cs.handlers.BootNotification = () => ({ status: 'Accepted', currentTime: new Date().toISOString(), interval: 1 });
  cs.handlers.StopTransaction = () => ({ idTagInfo: { status: 'Accepted' } });
  return cs;
}

// The station's StartTransactions and StopTransactions from `since` (ms since the epoch) on, in order.
function transactionCalls(cs, since = 0) {
  return cs.stationCalls().filter((c) => c.at >= since && /^(Start|Stop)Transaction$/.test(c.action));
}

// Restarts the station, waits until its log-in's round is over (connector
// 1 reported after the log-in, then a Heartbeat `watchMs` later), and
// returns the transaction messages sent since the restart.
async function afterRestart(cs, station, watchMs = 3000) {
  const restartedAt = Date.now();
  await station.restart();
  const boot = await waitFor(() => calls(cs, 'BootNotification').find((c) => c.at >= restartedAt), CONNECT_MS,
    'the log-in after the restart');
  const reported = await waitFor(() => calls(cs, 'StatusNotification').find((c) => c.at > boot.at &&
    c.payload.connectorId === 1), STEP_MS, 'connector 1 reported after the log-in');
  await heartbeatAfter(cs, reported.at + watchMs, 'the log-in after the restart');
  return transactionCalls(cs, restartedAt);
}

// A gun's contactor line (GPIO 7 for gun 0, 8 for gun 1) as the simulator reads it.
async function contactorLine(station, gun) {
  return Number(await station.sim(`gpio get ${7 + gun}`));
}

// Pulls a charging gun's cable, the EV still asking: the contactor opens at once.
async function unplugUnderLoad(station, gun = 0) {
  await station.sim(`ev ${gun} unplug`);
  await waitFor(async () => (await contactorLine(station, gun)) === 0, STEP_MS, `gun ${gun}: the contactor open`);
}

// A free-mode charge on a gun: the EV plugged in and at once asking (state
// C), until the contactor is closed and the connector reported Charging
// (from the connector's report `from` on). Resolves with the report index
// after Charging.
async function chargeNow(cs, station, gun, from = statusReports(cs, gun + 1).length) {
  await station.sim(`ev ${gun} plug`);
  await station.sim(`ev ${gun} state C`);
  await waitFor(async () => (await contactorLine(station, gun)) === 1, 2 * STEP_MS, `gun ${gun}: the contactor`);
  await waitForStatus(cs, gun + 1, 'Charging', from, STEP_MS);
  return statusReports(cs, gun + 1).length;
}

// A free-mode charge on a gun while the central system is away: plugged
// in, asking until the contactor closes, unplugged; resolves once the gun
// has queued its stop order.
async function chargeOffline(station, gun) {
  await station.sim(`ev ${gun} plug`);
  await station.sim(`ev ${gun} state C`);
  await waitFor(async () => (await contactorLine(station, gun)) === 1, 2 * STEP_MS, `gun ${gun}: the contactor`);
  const from = station.log.length;
  await unplugUnderLoad(station, gun);
  await station.waitForLog(new RegExp(`\\[StopTransaction\\] gun ${gun + 1} queue stop order`),
    { from, timeoutMs: STEP_MS });
}

module.exports = {
  CentralSystem, Transactions, startOnlineStation, startStationOn, stopAfter, answerTo, chargeOffline, calls, statusReports, statuses,
  refusingCentralSystem, acceptingCentralSystem, transactionCalls, afterRestart,
  waitForStatus, heartbeatAfter, numberTransactions, contactorLine, chargeNow, unplugUnderLoad, IDENTITY, CONNECT_MS,
  STEP_MS,
};
