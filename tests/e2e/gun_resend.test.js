// Gun 1's resend list against the strict test central system. The
// charging flow that puts transaction CALLs on a gun's list comes later,
// so build/gun-resend-driver runs the station's OCPP stack on the sandbox
// and places a StartTransaction on gun 1's list once the session runs (and
// one more on every SIGUSR1). The retry interval is shortened to 3 s and
// the attempts set to 2 through the configuration. One driver run serves
// both cases; the central system answers Heartbeats every second, which
// tells the tests that time has passed while the station was sending.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { NOREPLY } = require('ocpp-rpc');
const { CentralSystem } = require('./support/central_system');
const { Station, waitFor, BIN } = require('./support/station');

const DRIVER = path.join(path.dirname(BIN.station), 'gun-resend-driver');
const IDENTITY = 'CP1';
const INTERVAL_MS = 3000;
const ATTEMPTS = 2;
const SLACK_MS = 1000;
const CONNECT_MS = 25000; // start-up, network and first connection

function startTransactions(cs, id) {
  return cs.stationCalls().filter((c) => c.action === 'StartTransaction' && c.id === id);
}

// Resolves once the station has sent a Heartbeat at or after time `at`.
function heartbeatAfter(cs, at, what) {
  return waitFor(() => cs.stationCalls().find((c) => c.action === 'Heartbeat' && c.at >= at),
    at - Date.now() + 5000, `a Heartbeat after ${what}`);
}

function escape(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

test('gun 1 resend list against the central system', async (t) => {
  let firstStart = '';  // the timestamp of the charge the first subtest drops
  let droppedAt = 0;  // when its gun dropped it
  const cs = await CentralSystem.start();
  let answerStartTransaction = false;
  cs.handlers.BootNotification = () => ({ status: 'Accepted', currentTime: new Date().toISOString(), interval: 1 });
  cs.handlers.StartTransaction = () => (answerStartTransaction
    ? { transactionId: 7, idTagInfo: { status: 'Accepted' } }
    : NOREPLY);
  const driver = await Station.start({
    program: DRIVER,
    config: {
      NetType: 1,
      OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`,
      ChargeId: IDENTITY,
      TransactionMessageRetryInterval: INTERVAL_MS / 1000,
      TransactionMessageAttempts: ATTEMPTS,
    },
  });
  t.after(async () => {
    await driver.stop();
    await cs.close();
  });

  await t.test('an unanswered StartTransaction is sent, resent byte-identical once, then dropped', async () => {
    const placed = await driver.waitForLog(/gun-resend-driver: placed StartTransaction (\S+) on gun 1/,
      { timeoutMs: CONNECT_MS });
    const id = placed.line.match(/placed StartTransaction (\S+) on gun 1/)[1];
    assert.match(id, /1$/, 'the message id ends in the gun digit');

    await waitFor(() => startTransactions(cs, id).length >= 2, INTERVAL_MS + 5000, 'the StartTransaction twice');
    const [first, second] = startTransactions(cs, id);
    assert.ok(first.at - driver.logTime(placed.index) <= SLACK_MS, 'sent at the end of the cycle it was placed in');
    assert.equal(second.text, first.text, 'the resend is byte-identical');
    assert.equal(first.payload.connectorId, 1);
    assert.equal(first.payload.idTag, 'E2E-RESEND');
    firstStart = first.payload.timestamp;
    const gap = second.at - first.at;
    assert.ok(Math.abs(gap - INTERVAL_MS) <= SLACK_MS, `sends ${gap} ms apart`);

    // The second send waits twice the interval for its answer, then the
    // CALL is dropped with one WARN line naming its charge.
    const dropped = await driver.waitForLog(
      new RegExp(`\\[WARN\\] .*gun 1: StartTransaction ${escape(id)} of the charge idTag=\\*\\*\\* ` +
        `started ${escape(first.payload.timestamp)} \\(no transactionId\\) dropped after 2 attempts; ` +
        'its order waits in Orders.db'),
      { from: placed.index, timeoutMs: 2 * INTERVAL_MS + 5000 });
    droppedAt = driver.logTime(dropped.index);
    assert.ok(Math.abs(droppedAt - first.at - 3 * INTERVAL_MS) <= SLACK_MS,
      `dropped ${droppedAt - first.at} ms after the first send`);
    assert.equal(driver.logMatches(/dropped after/, placed.index).length, 1, 'one line');
    assert.equal(driver.logMatches(/\[ERR\] /, placed.index).length, 0, 'no error');
    // Sent: one INFO line; each send traced.
    const sent = driver.logMatches(new RegExp(`gun 1: StartTransaction ${escape(id)} of the charge .* sent$`),
      placed.index);
    assert.equal(sent.length, 1, sent.join('\n'));
    assert.match(sent[0], /\[INFO\] /);
    const attempts = driver.logMatches(/gun 1 resend attempt #\d+$/, placed.index);
    assert.equal(attempts.length, 2, attempts.join('\n'));
    assert.match(attempts[0], /\[DEBUG\] .*gun 1 resend attempt #1$/);
    assert.match(attempts[1], /\[DEBUG\] .*gun 1 resend attempt #2$/);

    // The station is still sending a second after the drop, and not this CALL.
    await heartbeatAfter(cs, droppedAt + SLACK_MS, 'the drop');
    assert.equal(startTransactions(cs, id).length, 2, 'no third send');
  });

  await t.test('an answered StartTransaction leaves the list and is not resent', async () => {
    answerStartTransaction = true;
    const from = driver.log.length;
    driver.signal('SIGUSR1');
    const placed = await driver.waitForLog(/gun-resend-driver: placed StartTransaction (\S+) on gun 1/,
      { from, timeoutMs: 5000 });
    const placedAt = driver.logTime(placed.index);
    const id = placed.line.match(/placed StartTransaction (\S+) on gun 1/)[1];

    // The dropped charge spent its gun's attempts: it holds back no later
    // charge of its connector, so the new StartTransaction goes at once,
    // and the dropped one still goes at its own times (its first try from
    // the upload twice the interval after its gun's last send).
    await waitFor(() => startTransactions(cs, id).length >= 1, 5000, 'the StartTransaction');
    const [sent] = startTransactions(cs, id);
    assert.ok(sent.at - placedAt < 3000, `sent ${sent.at - placedAt} ms after it was placed`);
    await waitFor(() => cs.stationCalls().some((c) => c.action === 'StartTransaction' &&
      c.payload.timestamp === firstStart && c.at > droppedAt), 3 * INTERVAL_MS + 5000, 'the dropped charge again');
    await waitFor(() => cs.messages.some((m) => m.outbound && JSON.parse(m.text)[0] === 3 && JSON.parse(m.text)[1] === id),
      5000, 'the answer');
    await driver.waitForLog(
      new RegExp(`gun 1 received response, matched message ID: ${escape(id)}, removing resend node`),
      { from: placed.index, timeoutMs: 5000 });

    await heartbeatAfter(cs, sent.at + INTERVAL_MS + SLACK_MS, 'the retry interval');
    assert.equal(startTransactions(cs, id).length, 1, 'sent once');
    const attempts = driver.logMatches(/gun 1 resend attempt #\d+$/, placed.index);
    assert.deepEqual(attempts.map((line) => line.replace(/.*#/, '#')), ['#1']);
    assert.equal(driver.logMatches(/dropped after/, placed.index).length, 0);
  });

  cs.assertHealthy();
});
