// A central system that misbehaves, played by a raw WebSocket peer that
// answers the station's CALLs itself: malformed frames, binary messages
// and messages far over the station's limit. The station answers what it
// can, closes the connection where it must, comes back and runs on.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Station, waitFor } = require('./support/station');
const { RawPeer, acceptingAnswer } = require('./support/raw_peer');

const CONNECT_MS = 60000;

// The station's answers (type 3 or 4) on a connection, by id.
function answersTo(conn, id) {
  return conn.messages.map((text) => {
    try {
      return JSON.parse(text);
    } catch {
      return null;
    }
  }).filter((m) => Array.isArray(m) && (m[0] === 3 || m[0] === 4) && m[1] === id);
}

let probes = 0;
// Sends a CALL the station answers NotImplemented once its session runs;
// resolves when the answer is there, or with false when the station closed
// the connection first.
async function probe(conn, timeoutMs = 15000) {
  const id = `probe-${++probes}`;
  conn.sendText(JSON.stringify([2, id, 'ClearCache', {}]));
  await waitFor(() => answersTo(conn, id).length > 0 || conn.closed, timeoutMs, `the answer to ${id}`);
  return answersTo(conn, id).length > 0;
}

// True once the station has sent a CALL other than its BootNotification on
// the connection: its log-in has been answered.
function loggedIn(conn) {
  return conn.messages.some((text) => {
    try {
      const message = JSON.parse(text);
      return Array.isArray(message) && message[0] === 2 && message[2] !== 'BootNotification';
    } catch {
      return false;
    }
  });
}

// Waits for a connection whose session runs: the station refuses a CALL
// that comes before its log-in is answered, so the one probe on a
// connection goes once the station is logged in on it.
async function runningConnection(peer) {
  const deadline = Date.now() + CONNECT_MS;
  const left = () => Math.max(deadline - Date.now(), 1);
  for (;;) {
    const conn = await waitFor(() => peer.connections.find((c) => !c.closed), left(), 'a connection');
    await waitFor(() => conn.closed || loggedIn(conn), left(), 'the station\'s log-in');
    if (!conn.closed && await probe(conn, left())) return conn;
  }
}

test.describe('a hostile central system', () => {
  let peer;
  let station;

  test.before(async () => {
    peer = await RawPeer.start();
    peer.respond = acceptingAnswer;
    station = await Station.start({
      config: { NetType: 1, OcppURL: `ws://127.0.0.1:${peer.port}/ocpp/`, ChargeId: 'CP1' },
    });
  });

  test.after(async () => {
    if (peer) await peer.close();
    if (station) await station.stop();
  });

  test('malformed frames get the CALLERROR that names what is wrong, or no answer', async () => {
    const conn = await runningConnection(peer);
    const cases = [
      { id: 't1', text: '[2,"t1","NoSuchAction",{}]', answer: 'NotImplemented' },
      { id: 't2', text: '[2,"t2",17,{}]', answer: 'FormationViolation' },
      { id: 't3', text: '[2,"t3","ClearCache"]', answer: 'FormationViolation' },
      { id: 't4', text: '[2,"t4","ClearCache","{}"]', answer: 'FormationViolation' },
      { id: 't5', text: '[2,"t5","ClearCache",{},{}]', answer: 'FormationViolation' },
      { id: 't6', text: '[2,"t6"]', answer: 'ProtocolError' },
      { id: 't7', text: '["2","t7","ClearCache",{}]', answer: null },
      { id: 't8', text: '[7,"t8",{}]', answer: null },
      { id: 't9', text: '[3,"t9",{}]', answer: null },
      { id: 't10', text: '[4,"t10","GenericError","",{}]', answer: null },
      { id: 't11', text: '[2,"t11",', answer: 'FormationViolation' },
      { id: 't12', text: 'not json at all', answer: null },
      { id: 't13', text: '[2,"t13","ClearChargingProfile",{"id":NaN}]', answer: 'FormationViolation' },
      { id: 't14', text: '[2,"t14","ClearChargingProfile",{"stackLevel":Infinity}]', answer: 'FormationViolation' },
      { id: 't15', text: '[3,"t15",{"status":NaN}]', answer: null },
      {
        id: 't16',
        text: '[2,"t16","SetChargingProfile",{"connectorId":0,"csChargingProfiles":{"chargingProfileId":1,' +
          '"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute",' +
          '"chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":1e999}]}}}]',
        answer: 'TypeConstraintViolation',
      },
    ];
    for (const c of cases) {
      conn.sendText(c.text);
      assert.ok(await probe(conn), c.text); // the session reads texts in order: the case is done
      const expected = c.answer ? [[4, c.id, c.answer, '', {}]] : [];
      assert.deepEqual(answersTo(conn, c.id), expected, c.text);
    }
    const parseFailures = station.logMatches(/Failed to parse JSON/);
    assert.equal(parseFailures.length, 5, `each bad text logged once:\n${parseFailures.join('\n')}`);
  });

  test('a flood of 1,000 CALLs in one write gets 1,000 answers', async () => {
    const conn = await runningConnection(peer);
    const from = station.log.length;
    const requests = [
      ['GetConfiguration', { key: ['HeartbeatInterval'] }],
      ['DataTransfer', { vendorId: 'price', data: '1' }],
      ['GetLocalListVersion', {}],
      ['ChangeConfiguration', { key: 'MeterValueSampleInterval', value: '60' }],
    ];
    const ids = [];
    const texts = [];
    for (let i = 0; i < 1000; i++) {
      const [action, payload] = requests[i % requests.length];
      ids.push(`flood-${i}`);
      texts.push(JSON.stringify([2, ids[i], action, payload]));
    }
    conn.sendTexts(texts);
    const answered = () => {
      const counts = new Map();
      for (const text of conn.messages) {
        const message = JSON.parse(text);
        if (message[0] === 3 || message[0] === 4) counts.set(message[1], (counts.get(message[1]) || 0) + 1);
      }
      return counts;
    };
    await waitFor(() => ids.every((id) => answered().has(id)), 60000, 'an answer to every CALL');
    const counts = answered();
    assert.ok(ids.every((id) => counts.get(id) === 1), 'each CALL answered once');
    for (const text of conn.messages) {
      const message = JSON.parse(text);
      if (message[0] === 4 && ids.includes(message[1])) assert.fail(`CALLERROR ${text}`);
    }
    assert.deepEqual(station.logMatches(/recvQueue enqueue failed|Send queue is full|OCPP writer: .* refused/, from), []);
  });

  test('a flood of 10,000 unsolicited CALLRESULTs leaves resident memory flat', async () => {
    const rss = () => {
      const status = fs.readFileSync(`/proc/${station.process.proc.pid}/status`, 'utf8');
      return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
    };
    const flood = async (count) => {
      const conn = await runningConnection(peer);
      const data = 'x'.repeat(200);
      for (let i = 0; i < count; i++) {
        // Ids end in 0 (the station), 1 and 2 (the guns): no CALL waits for any of them.
        conn.sendText(JSON.stringify([3, `00000000-0000-0000-0000-0000${String(i).padStart(8, '0')}`, { data }]));
      }
      await runningConnection(peer); // answered again once the flood is read
    };
    await flood(1000); // the allocator settles
    const before = rss();
    await flood(10000);
    const after = rss();
    assert.ok(after - before < 1024 * 1024,
      `resident memory grew by ${Math.round((after - before) / 1024)} KiB (from ${Math.round(before / 1024)} KiB)`);
    assert.ok(station.logMatches(/recvQueue enqueue failed|Answer .* dropped: no CALL waits for it/).length > 0);
  });

  const closing = [
    { what: 'a binary message', code: 1003, send: (conn) => conn.sendBinary('[2,"b1","ClearCache",{}]') },
    {
      what: 'a DataTransfer of 100,000 characters in one frame',
      code: 1009,
      send: (conn) => conn.sendText(JSON.stringify([2, 'd1', 'DataTransfer', { vendorId: 'x', data: 'a'.repeat(100000) }])),
    },
    {
      what: 'a message of 1 MiB in one frame',
      code: 1009,
      send: (conn) => conn.sendText(JSON.stringify([2, 'd2', 'DataTransfer', { vendorId: 'x', data: 'b'.repeat(1 << 20) }])),
    },
    {
      what: 'a message of 1 MiB in fragments of 8 KiB',
      code: 1009,
      send: (conn) => conn.sendFragmented(JSON.stringify([2, 'd3', 'DataTransfer', { vendorId: 'x', data: 'c'.repeat(1 << 20) }]), 8192),
    },
  ];
  for (const c of closing) {
    test(`${c.what} closes the connection with ${c.code}; the station comes back and runs on`, async () => {
      const conn = await runningConnection(peer);
      const count = peer.connections.length;
      c.send(conn);
      await waitFor(() => conn.closeCodes.length > 0, 15000, 'a close from the station');
      assert.deepEqual(conn.closeCodes, [c.code]);
      await waitFor(() => peer.connections.length > count, CONNECT_MS, 'a new connection');
      await runningConnection(peer);
      assert.equal(station.process.exited, null, 'the station runs on');
    });
  }

  test('SIGTERM closes the connection with 1001 and the station exits 0 within 5 s', async () => {
    const conn = await runningConnection(peer);
    const sentAt = Date.now();
    station.signal('SIGTERM');
    const exit = await station.process.exitPromise;
    assert.ok(Date.now() - sentAt < 5000, `stopped after ${Date.now() - sentAt} ms`);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.deepEqual(conn.closeCodes, [1001]);
    assert.equal(station.logMatches(/ - Station stopped in order$/).length, 1);
  });
});
