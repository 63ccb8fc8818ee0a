// A link that stalls and then drops, played by a raw WebSocket peer: it
// stops reading while the station answers a flood of CALLs, so answers
// wait in the station's send queue, and then it drops the connection.
// What waited goes with the connection: on the next one the station's
// first text is its BootNotification, and until the central system
// accepts it (it answers Pending first) the station sends no other CALL,
// only its answers to the central system's own CALLs.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Station, waitFor } = require('./support/station');
const { RawPeer, acceptingAnswer } = require('./support/raw_peer');

const CONNECT_MS = 60000;
const FLOOD = 3000;  // answers of a few KiB each: far more than the socket buffers hold

function parse(text) {
  try {
    const message = JSON.parse(text);
    return Array.isArray(message) ? message : null;
  } catch {
    return null;
  }
}

// The station's CALLs on a connection: [{ index, id, action }].
function callsOn(conn) {
  return conn.messages.map((text, index) => ({ index, message: parse(text) }))
    .filter(({ message }) => message && message[0] === 2)
    .map(({ index, message }) => ({ index, id: message[1], action: message[2] }));
}

test('what a stalled link left unsent is dropped with it; the next log-in sends only BootNotification first',
  async (t) => {
    const peer = await RawPeer.start();
    // The second connection's first BootNotification is answered Pending.
    let pendingAnswered = false;
    let acceptedAt = null;  // messages on the second connection when its log-in was accepted
    peer.respond = (text) => {
      const message = parse(text);
      if (peer.connections.length < 2 || !message || message[0] !== 2 || message[2] !== 'BootNotification') {
        return acceptingAnswer(text);
      }
      if (!pendingAnswered) {
        pendingAnswered = true;
        const pending = { status: 'Pending', currentTime: new Date().toISOString(), interval: 10 };
        return JSON.stringify([3, message[1], pending]);
      }
      acceptedAt ??= peer.connections[1].messages.length;
      return acceptingAnswer(text);
    };
    const station = await Station.start({
      config: { NetType: 1, OcppURL: `ws://127.0.0.1:${peer.port}/ocpp/`, ChargeId: 'CP1' },
    });
    t.after(async () => {
      await peer.close();
      await station.stop();
    });

    const first = await peer.waitForConnection(CONNECT_MS);
    await waitFor(() => callsOn(first).some((c) => c.action === 'StatusNotification'), CONNECT_MS,
      'the first log-in and status report');

    // The peer stops reading; the station answers until its socket is full
    // and its send queue holds the answers it could not write.
    first.socket.pause();
    const from = station.log.length;
    const texts = [];
    for (let i = 0; i < FLOOD; i++) texts.push(JSON.stringify([2, `flood-${i}`, 'GetConfiguration', {}]));
    first.sendTexts(texts);
    const taken = () => station.logMatches(/Received payload: code=2 action=GetConfiguration /, from).length;
    const written = () => station.logMatches(/Sending payload: code=3 /, from).length;
    await waitFor(() => taken() - written() >= 10, CONNECT_MS,
      () => `answers waiting: ${taken()} taken, ${written()} written`);

    first.close();
    const { line } = await station.waitForLog(/\d+ texts left unsent by the connection dropped$/,
      { from, timeoutMs: CONNECT_MS });
    assert.ok(Number(/(\d+) texts left unsent/.exec(line)[1]) >= 10, line);

    const second = await waitFor(() => peer.connections[1], CONNECT_MS, 'a second connection');
    await waitFor(() => pendingAnswered, CONNECT_MS, 'the first BootNotification of the second connection');
    // Pending: the central system may ask, the station answers.
    second.sendText(JSON.stringify([2, 'while-pending', 'GetConfiguration', { key: ['HeartbeatInterval'] }]));
    await waitFor(() => acceptedAt !== null, CONNECT_MS, 'the second BootNotification');
    await waitFor(() => callsOn(second).some((c) => c.action === 'StatusNotification'), CONNECT_MS,
      'the status report after the log-in');

    const messages = second.messages.map(parse);
    const boot = messages[0];
    assert.ok(boot && boot[0] === 2 && boot[2] === 'BootNotification',
      `first text: ${String(second.messages[0]).slice(0, 120)}`);
    for (const c of callsOn(second).filter((c) => c.index < acceptedAt)) {
      assert.equal(c.action, 'BootNotification', `CALL ${c.id} before the log-in was accepted`);
    }
    const answers = messages.filter((m) => m && (m[0] === 3 || m[0] === 4));
    assert.deepEqual(answers.map((m) => [m[0], m[1]]), [[3, 'while-pending']],
      'no answer of the lost connection, the answer to the CALL while pending');
    assert.equal(station.process.exited, null, 'the station runs on');
  });
