// A central system that sends its requests as soon as it has accepted the
// station's log-in, while the station still uploads its orders and reports
// its status: every request gets its one answer, the one a running session
// gives, within 2 s; the station logs each as answered outside the running
// session. Once all at once right after the accepted BootNotification;
// then, after a drop, one at a time from right after the new connection's
// accepted BootNotification, as a back office that waits for each answer
// does.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { CentralSystem, statusReports, stopAfter, IDENTITY, CONNECT_MS } = require('./support/central_system');
const { Station, waitFor } = require('./support/station');

// The requests leave at once after the accepted log-in; this is the slack
// of a busy test process.
const SEND_SLACK_MS = 200;
const ANSWER_MS = 2000;
// UnlockConnector is answered once the lock's release pulse has run (3.5 s).
const UNLOCK_PULSE_MS = 3500;

function inOneHour() {
  return new Date(Date.now() + 3600 * 1000).toISOString();
}

const txDefault = {
  connectorId: 1,
  csChargingProfiles: {
    chargingProfileId: 31, stackLevel: 0, chargingProfilePurpose: 'TxDefaultProfile', chargingProfileKind: 'Absolute',
    chargingSchedule: { chargingRateUnit: 'A', chargingSchedulePeriod: [{ startPeriod: 0, limit: 16 }] },
  },
};

// [action, payload, the running session's answer: an object, or a check].
// Gun 1 is reserved, then unlocked; gun 2 takes a remote start.
const atOnce = [
  ['ChangeAvailability', { connectorId: 1, type: 'Operative' }, { status: 'Accepted' }],
  ['RemoteStartTransaction', { connectorId: 2, idTag: 'E2E1' }, { status: 'Accepted' }],
  ['RemoteStopTransaction', { transactionId: 0 }, { status: 'Rejected' }],
  ['RemoteStopTransaction', { transactionId: 99999 }, { status: 'Rejected' }],
  ['ReserveNow', { connectorId: 1, expiryDate: inOneHour(), idTag: 'E2E2', reservationId: 21 }, { status: 'Accepted' }],
  ['UnlockConnector', { connectorId: 1 }, { status: 'Unlocked' }],
  ['TriggerMessage', { requestedMessage: 'StatusNotification', connectorId: 1 }, { status: 'Accepted' }],
  ['GetConfiguration', { key: ['HeartbeatInterval'] },
    (answer) => assert.deepEqual(answer.configurationKey.map((k) => k.key), ['HeartbeatInterval'])],
  ['ChangeConfiguration', { key: 'MeterValueSampleInterval', value: '60' }, { status: 'Accepted' }],
  ['SetChargingProfile', txDefault, { status: 'Accepted' }],
  ['DataTransfer', { vendorId: 'price', data: '1' }, { status: 'Accepted' }],
];

// After the drop: no gun holds a transaction; gun 1's reservation is
// cancelled.
const oneAtATime = [
  ['RemoteStopTransaction', { transactionId: 0 }, { status: 'Rejected' }],
  ['ChangeAvailability', { connectorId: 2, type: 'Operative' }, { status: 'Accepted' }],
  ['GetConfiguration', { key: ['HeartbeatInterval'] },
    (answer) => assert.deepEqual(answer.configurationKey.map((k) => k.key), ['HeartbeatInterval'])],
  ['CancelReservation', { reservationId: 21 }, { status: 'Accepted' }],
  ['TriggerMessage', { requestedMessage: 'Heartbeat' }, { status: 'Accepted' }],
  ['RemoteStopTransaction', { transactionId: 99999 }, { status: 'Rejected' }],
  ['DataTransfer', { vendorId: 'price', data: '2' }, { status: 'Accepted' }],
];

// Sends the requests on a connection as soon as the central system has
// answered its BootNotification Accepted, `concurrency` at a time, and
// checks each answer against what a running session answers. Resolves with
// the moment of that answer and each request's { action, sentAt,
// answeredAt } as the central system saw the CALL and its one answer go by.
async function sendAfterLogin(cs, connection, requests, concurrency) {
  const { client, at: openedAt } = connection;
  client.reconfigure({ callConcurrency: concurrency });
  const acceptedAt = await connection.accepted;
  const answers = await Promise.all(requests.map(([action, payload]) =>
    client.call(action, payload, { callTimeoutMs: 15000 })));
  const times = requests.map(([action, payload, expected], i) => {
    const what = `${action} ${JSON.stringify(payload)}`;
    if (typeof expected === 'function') expected(answers[i]);
    else assert.deepEqual(answers[i], expected, what);
    const messages = cs.messages.filter((m) => m.at >= openedAt).map((m) => ({ ...m, json: JSON.parse(m.text) }));
    const sent = messages.find((m) => m.outbound && m.json[0] === 2 && m.json[2] === action &&
      JSON.stringify(m.json[3]) === JSON.stringify(payload));
    assert.ok(sent, `${what} sent`);
    const answered = messages.filter((m) => !m.outbound && m.json[0] !== 2 && m.json[1] === sent.json[1]);
    assert.equal(answered.length, 1, `${what} answered once`);
    return { action, sentAt: sent.at, answeredAt: answered[0].at };
  });
  return { acceptedAt, times };
}

test('requests sent right after the accepted log-in are answered as a running session answers them', async (t) => {
  const cs = await CentralSystem.start();
  // Each connection, newest last: { client, at: when it opened, accepted:
  // resolves with the moment the central system answered its
  // BootNotification Accepted }.
  const opened = [];
  const attach = cs.attach.bind(cs);
  cs.attach = (client) => {
    const boots = new Set();
    const accepted = new Promise((resolve) => {
      client.on('message', ({ message, outbound }) => {
        let frame;
        try {
          frame = JSON.parse(String(message));
        } catch {
          return;  // the central system's own checks report it
        }
        const [type, id, ...rest] = frame;
        if (!outbound && type === 2 && rest[0] === 'BootNotification') boots.add(id);
        if (outbound && type === 3 && boots.has(id) && rest[0].status === 'Accepted') resolve(Date.now());
      });
    });
    opened.push({ client, at: Date.now(), accepted });
    attach(client);
  };
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
  });
  stopAfter(t, station, cs);

  await t.test('all at once, right after the accepted log-in', async () => {
    const connection = await waitFor(() => opened[0], CONNECT_MS, 'the connection');
    const from = statusReports(cs, 1).length;
    const { acceptedAt, times } = await sendAfterLogin(cs, connection, atOnce, atOnce.length);
    for (const { action, sentAt, answeredAt } of times) {
      assert.ok(sentAt - acceptedAt >= 0 && sentAt - acceptedAt < SEND_SLACK_MS,
        `${action} sent ${sentAt - acceptedAt} ms after the log-in was accepted`);
      const limit = action === 'UnlockConnector' ? UNLOCK_PULSE_MS + ANSWER_MS : ANSWER_MS;
      assert.ok(answeredAt - sentAt <= limit, `${action} answered ${answeredAt - sentAt} ms after it was sent`);
    }
    // They came before the session ran.
    for (const action of new Set(atOnce.map(([a]) => a))) {
      assert.ok(station.logMatches(new RegExp(`- ${action} \\S+ answered in session state [2-5] `)).length > 0,
        `${action} answered outside the running session`);
    }
    // What the answers promised follows.
    await waitFor(() => statusReports(cs, 1).slice(from).some((r) => r.status === 'Reserved'), 10000,
      'connector 1 Reserved');
    cs.assertHealthy();
  });

  await t.test('after a drop, one at a time from right after the new accepted log-in', async () => {
    const connections = opened.length;
    await cs.close();
    await cs.listen();
    const connection = await waitFor(() => opened[connections], CONNECT_MS, 'a new connection');
    const { acceptedAt, times } = await sendAfterLogin(cs, connection, oneAtATime, 1);
    assert.ok(times[0].sentAt - acceptedAt >= 0 && times[0].sentAt - acceptedAt < SEND_SLACK_MS,
      `the first sent ${times[0].sentAt - acceptedAt} ms after the log-in was accepted`);
    for (const { action, sentAt, answeredAt } of times) {
      assert.ok(answeredAt - sentAt <= ANSWER_MS, `${action} answered ${answeredAt - sentAt} ms after it was sent`);
    }
    cs.assertHealthy();
  });
});
