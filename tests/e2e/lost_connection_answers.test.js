// Answers belong to the connection their CALL came on. The back office
// sends a dozen SendLocalList while another program holds user_tags.db, so
// each answer waits for the file (the busy time-out, 2 s each, one after
// the other), and drops the link at once. The next connection's log-in is
// answered Pending: the late answers to the lost connection's CALLs are
// dropped by the station, one line each, and never reach it, while the
// station answers this connection's own CALLs (one handled at once, one
// once the released file is written). Then the log-in is accepted, and
// still no answer of the lost connection comes: the strict peer would
// count an answer to a CALL it never sent on this connection.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { CentralSystem, stopAfter, IDENTITY, CONNECT_MS } = require('./support/central_system');
const { Station, waitFor, runningClient, holdLocalList, localList } = require('./support/station');

const CALLS = 12;
const DROPPED = /Answer (\S+) dropped: the connection its CALL came on has ended/;

function list(version) {
  return {
    listVersion: version,
    updateType: 'Full',
    localAuthorizationList: [{ idTag: `SLL${version}`, idTagInfo: { status: 'Accepted' } }],
  };
}

test('answers to a lost connection\'s CALLs, late behind a held local list, never go on the next connection',
  async (t) => {
    const cs = await CentralSystem.start();
    // Each connection, oldest first: { client, messages: [{ outbound, json }] }.
    const connections = [];
    const attach = cs.attach.bind(cs);
    cs.attach = (client) => {
      const connection = { client, messages: [] };
      client.on('message', ({ message, outbound }) => {
        try {
          connection.messages.push({ outbound, json: JSON.parse(String(message)) });
        } catch {
          // the central system's own checks report it
        }
      });
      connections.push(connection);
      attach(client);
    };
    let pending = false;  // log-ins are answered Pending while set
    cs.handlers.BootNotification = () => ({
      status: pending ? 'Pending' : 'Accepted', currentTime: new Date().toISOString(), interval: pending ? 3 : 300,
    });
    const station = await Station.start({
      config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
    });
    stopAfter(t, station, cs);
    const first = await runningClient(cs, IDENTITY, CONNECT_MS);

    const hold = await holdLocalList(station.root);
    t.after(() => hold.release());
    const from = station.log.length;
    first.reconfigure({ callConcurrency: CALLS });
    const lost = [];
    for (let version = 1; version <= CALLS; version++) {
      lost.push(first.call('SendLocalList', list(version), { callTimeoutMs: 60000 }).catch((error) => error));
    }
    await waitFor(() => station.logMatches(/Received payload: code=2 action=SendLocalList /, from).length === CALLS,
      10000, 'the station to take every SendLocalList');
    const lostIds = new Set(connections[0].messages
      .filter((m) => m.outbound && m.json[0] === 2 && m.json[2] === 'SendLocalList').map((m) => m.json[1]));
    assert.equal(lostIds.size, CALLS);
    pending = true;
    await first.close({ force: true });
    await Promise.all(lost);

    // The next connection: its log-in pending while the lost connection's
    // answers are written.
    const second = await waitFor(() => connections[1], CONNECT_MS, 'the next connection');
    const answeredPending = () => second.messages.some((m) => m.outbound && m.json[0] === 3 &&
      m.json[2].status === 'Pending');
    await waitFor(answeredPending, CONNECT_MS, 'the Pending log-in');
    const pendingFrom = station.log.length;
    const config = await second.client.call('GetConfiguration', { key: ['HeartbeatInterval'] });
    assert.deepEqual(config.configurationKey.map((k) => k.key), ['HeartbeatInterval'],
      'a CALL of this connection is answered while the log-in is pending');
    const { line } = await station.waitForLog(DROPPED, { from: pendingFrom, timeoutMs: 30000 });
    assert.ok(lostIds.has(DROPPED.exec(line)[1]), line);

    await hold.release();
    assert.deepEqual(await second.client.call('SendLocalList', list(50), { callTimeoutMs: 60000 }),
      { status: 'Accepted' }, 'the writer answers this connection once the file is written');
    assert.ok(!second.messages.some((m) => m.json[0] === 3 && m.json[2].status === 'Accepted' &&
      m.json[2].currentTime !== undefined), 'still pending');

    pending = false;
    await waitFor(() => second.client.stationMethods.some((m) => m !== 'BootNotification'), CONNECT_MS,
      'the accepted log-in');
    await runningClient(cs, IDENTITY, CONNECT_MS);

    // Every late answer was dropped or went on the lost connection; none
    // on the next.
    const answered = (connection) => connection.messages.filter((m) => !m.outbound && (m.json[0] === 3 ||
      m.json[0] === 4)).map((m) => m.json[1]);
    for (const id of answered(second)) assert.ok(!lostIds.has(id), `answer ${id} of the lost connection`);
    const dropped = station.logMatches(DROPPED, from).map((l) => DROPPED.exec(l)[1]);
    for (const id of lostIds) {
      const times = answered(connections[0]).filter((a) => a === id).length + dropped.filter((d) => d === id).length;
      assert.ok(times <= 1, `${id}: answered or dropped ${times} times`);
    }
    assert.equal((await localList(station.root)).listVersion, 50);
    assert.equal(station.process.exited, null, 'the station runs on');
    cs.assertHealthy();
  });
