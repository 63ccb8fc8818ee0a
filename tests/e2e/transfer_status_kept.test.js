// A transfer's last status reaches the central system. A download from a
// server sending 2 bytes a second fails at its deadline (shortened for the
// test) while the central system is gone: its DownloadFailed is kept and
// goes after the next accepted BootNotification, once. An update staged
// before a start (its UPdate_log marker) is reported "Installed" after the
// accepted log-in; the link cut right then, the report unanswered, it goes
// again on the next connection, and only its answer drops the marker.
// However the central system answers a status (at once, late, never, with
// a CALLERROR, or by dropping the link), the station lives on, and only the
// unanswered one goes again, once, after the next accepted log-in.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { NOREPLY, createRPCError } = require('ocpp-rpc');
const { CentralSystem, calls, IDENTITY, CONNECT_MS } = require('./support/central_system');
const { Station, waitFor, holdsFor, delay, runningClient } = require('./support/station');
const { FileServer } = require('./support/file_servers');

const IMAGE = Buffer.concat([Buffer.from('\x7fELF'), Buffer.alloc(4000, 1), Buffer.from('_OCPP'), Buffer.alloc(100, 2)]);
const DEADLINE_S = 8;  // STATION_TRANSFER_DEADLINE_S
const RETRY_S = 3;     // TransactionMessageRetryInterval, a late answer comes after twice it

function statuses(cs, from) {
  return calls(cs, 'FirmwareStatusNotification').filter((c) => c.at >= from).map((c) => c.payload.status);
}

// The index in cs.messages of the central system's Accepted answer to a
// BootNotification from message index `from` on, and of the station's
// first FirmwareStatusNotification after `from`; -1 for none.
function acceptedBootAndStatus(cs, from) {
  const boots = new Set();
  let accepted = -1;
  let status = -1;
  cs.messages.slice(from).forEach((m, i) => {
    const json = JSON.parse(m.text);
    if (!m.outbound && json[0] === 2 && json[2] === 'BootNotification') boots.add(json[1]);
    if (m.outbound && json[0] === 3 && boots.has(json[1]) && json[2].status === 'Accepted' && accepted < 0) {
      accepted = from + i;
    }
    if (!m.outbound && json[0] === 2 && json[2] === 'FirmwareStatusNotification' && status < 0) status = from + i;
  });
  return { accepted, status };
}

function markerLeft(station) {
  const file = path.join(station.root, 'var', 'ocpp_data', 'Update_Firmware.db');
  return execFileSync('sqlite3', [file, "select count(*) from sqlite_master where name='UPdate_log'"],
    { encoding: 'utf8' }).trim() === '1';
}

test('a FirmwareStatusNotification raised while the link is down goes after the next accepted BootNotification',
  async (t) => {
    const cs = await CentralSystem.start();
    const http = await FileServer.start('http');
    http.put('fw.bin', IMAGE);
    const station = await Station.start({
      config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
      env: { TZ: 'UTC', STATION_TRANSFER_DEADLINE_S: String(DEADLINE_S) },
    });
    t.after(async () => {
      try {
        await station.stop();
      } finally {
        await Promise.all([cs.close(), http.stop()]);
      }
    });
    let client = await runningClient(cs, IDENTITY, CONNECT_MS);
    const from = Date.now();
    assert.deepEqual(await client.call('UpdateFirmware',
      { location: http.url('/slow/fw.bin'), retrieveDate: '2020-01-01T00:00:00Z', retries: 0 },
      { callTimeoutMs: 20000 }), {});
    await waitFor(() => statuses(cs, from).includes('Downloading'), 30000, 'the download');

    // The central system goes; the download fails at its deadline meanwhile.
    const logFrom = station.log.length;
    await cs.close();
    await station.waitForLog(/FirmwareStatusNotification \S+ kept for the next accepted BootNotification/,
      { from: logFrom, timeoutMs: DEADLINE_S * 1000 + 30000 });
    assert.ok(station.logMatches(/FirmwareStatusNotification DownloadFailed/, logFrom).length === 1);

    const back = Date.now();
    const messagesFrom = cs.messages.length;
    await cs.listen();
    client = await runningClient(cs, IDENTITY, CONNECT_MS);
    await waitFor(() => statuses(cs, back).length === 1, 20000, 'the kept status');
    assert.deepEqual(statuses(cs, back), ['DownloadFailed']);
    const { accepted, status } = acceptedBootAndStatus(cs, messagesFrom);
    assert.ok(accepted >= 0 && status > accepted, 'after the accepted BootNotification');

    // Answered: a later log-in sends it no more.
    const again = Date.now();
    await cs.close();
    await cs.listen();
    await runningClient(cs, IDENTITY, CONNECT_MS);
    await holdsFor(() => statuses(cs, again).length === 0 || statuses(cs, again).join(), 3000,
      'no status after it was answered');
    cs.assertHealthy();
  });

test('a link cut right after the accepted log-in that follows an update still delivers Installed', async (t) => {
  const cs = await CentralSystem.start();
  // The first connection's link is cut as soon as its log-in is accepted,
  // and its central system answers no FirmwareStatusNotification.
  let first = null;
  let secondFrom = null;  // the index of the second connection's first message
  const attach = cs.attach.bind(cs);
  cs.attach = (client) => {
    first ??= client;
    if (client !== first) secondFrom ??= cs.messages.length;
    if (client === first) {
      client.on('message', ({ message, outbound }) => {
        const json = JSON.parse(String(message));
        if (outbound && json[0] === 3 && json[2].status === 'Accepted' && json[2].currentTime) {
          client.close({ force: true });
        }
      });
    }
    attach(client);
  };
  cs.handlers.FirmwareStatusNotification = (params, client) => (client === first ? NOREPLY : {});
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
    prepare: async (s) => {
      const data = path.join(s.root, 'var', 'ocpp_data');
      fs.mkdirSync(data, { recursive: true });
      execFileSync('sqlite3', [path.join(data, 'Update_Firmware.db'), 'CREATE TABLE UPdate_log (id INTEGER PRIMARY ' +
        'KEY AUTOINCREMENT, filename TEXT NOT NULL, timestamp TEXT NOT NULL, status TEXT NOT NULL);']);
    },
  });
  t.after(async () => {
    try {
      await station.stop();
    } finally {
      await cs.close();
    }
  });
  await waitFor(() => first && first.state !== 1, CONNECT_MS, 'the first connection, cut');
  assert.ok(markerLeft(station), 'Installed not answered yet');

  const client = await runningClient(cs, IDENTITY, CONNECT_MS);
  assert.notEqual(client, first);
  await waitFor(() => !markerLeft(station), 20000, 'the marker dropped on the answer');
  const { accepted, status } = acceptedBootAndStatus(cs, secondFrom);
  assert.ok(accepted >= 0 && status > accepted, 'Installed after the next accepted BootNotification');
  assert.equal(JSON.parse(cs.messages[status].text)[3].status, 'Installed');

  // Answered: the next log-in reports nothing.
  const again = Date.now();
  await cs.close();
  await cs.listen();
  await runningClient(cs, IDENTITY, CONNECT_MS);
  await holdsFor(() => statuses(cs, again).length === 0 || statuses(cs, again).join(), 3000,
    'no Installed after it was answered');
  cs.assertHealthy();
});

test('however the central system answers a transfer\'s status, only an unanswered one goes again', async (t) => {
  const cs = await CentralSystem.start();
  const http = await FileServer.start('http');
  const station = await Station.start({
    config: {
      NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY,
      TransactionMessageRetryInterval: RETRY_S,
    },
  });
  t.after(async () => {
    try {
      await station.stop();
    } finally {
      await Promise.all([cs.close(), http.stop()]);
    }
  });
  await runningClient(cs, IDENTITY, CONNECT_MS);
  const cases = [
    { what: 'at once', answer: () => ({}), again: false },
    { what: 'late', answer: () => delay(2 * RETRY_S * 1000).then(() => ({})), again: false },
    { what: 'never', answer: () => NOREPLY, again: true },
    { what: 'with a CALLERROR', answer: () => { throw createRPCError('InternalError', 'not taken'); }, again: false },
    {
      what: 'by dropping the link',
      answer: (params, client) => {
        client.close({ force: true });
        return NOREPLY;
      },
      again: true,
    },
  ];
  for (const c of cases) {
    const answered = [];
    cs.handlers.FirmwareStatusNotification = async (params, client) => {
      try {
        return await c.answer(params, client);
      } finally {
        answered.push(params.status);
      }
    };
    // A 404: Downloading, then DownloadFailed at once.
    const from = station.log.length;
    const client = await runningClient(cs, IDENTITY, CONNECT_MS);
    assert.deepEqual(await client.call('UpdateFirmware',
      { location: http.url('/missing.bin'), retrieveDate: '2020-01-01T00:00:00Z', retries: 0 },
      { callTimeoutMs: 20000 }), {}, c.what);
    await station.waitForLog(/FirmwareStatusNotification DownloadFailed/, { from, timeoutMs: 30000 });
    await waitFor(() => answered.length === 2 || client.state !== 1, 2 * RETRY_S * 1000 + 10000,
      `${c.what}: the central system's answers`);

    cs.handlers.FirmwareStatusNotification = () => ({});
    const again = Date.now();
    await cs.close();
    await cs.listen();
    await runningClient(cs, IDENTITY, CONNECT_MS);
    if (c.again) {
      await waitFor(() => statuses(cs, again).length === 1, 20000, `${c.what}: the status once more`);
      assert.deepEqual(statuses(cs, again), ['DownloadFailed'], c.what);
    }
    await holdsFor(() => statuses(cs, again).length === (c.again ? 1 : 0) || statuses(cs, again).join(), 3000,
      `${c.what}: no further status`);
    assert.equal(station.process.exited, null, `${c.what}: the station runs on`);
  }
  cs.assertHealthy();
});
