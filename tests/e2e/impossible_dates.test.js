// Dates that cannot be, sent by a hostile central system (a raw WebSocket
// peer: the strict test central system refuses to send them): an
// UpdateFirmware whose retrieveDate is February 30, hour 99 or a year of
// nine digits is refused with PropertyConstraintViolation and nothing is
// stored, so a GetDiagnostics right after it is uploaded, also after a
// restart.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Station, waitFor } = require('./support/station');
const { RawPeer, acceptingAnswer } = require('./support/raw_peer');
const { FileServer } = require('./support/file_servers');

const CONNECT_MS = 60000;

function parsed(conn) {
  return conn.messages.map((text) => {
    try {
      return JSON.parse(text);
    } catch {
      return null;
    }
  }).filter(Array.isArray);
}

// Sends a CALL and resolves with the station's answer to it.
let calls = 0;
async function call(conn, action, payload, timeoutMs = 20000) {
  const id = `d${++calls}`;
  conn.sendText(JSON.stringify([2, id, action, payload]));
  return waitFor(() => parsed(conn).find((m) => (m[0] === 3 || m[0] === 4) && m[1] === id), timeoutMs,
    `the answer to ${action} ${id}`);
}

// The station's DiagnosticsStatusNotification statuses from message `from` on.
function diagnostics(conn, from) {
  return parsed(conn).slice(from).filter((m) => m[0] === 2 && m[2] === 'DiagnosticsStatusNotification')
    .map((m) => m[3].status);
}

// The newest open connection other than `old`, once its session runs.
async function runningConnection(peer, old = null) {
  return waitFor(async () => {
    const conn = peer.connections.findLast((c) => !c.closed && c !== old);
    if (!conn) return null;
    try {
      await call(conn, 'ClearCache', {}, 1500);
      return conn;
    } catch {
      return null;
    }
  }, CONNECT_MS, 'a running session');
}

test('an impossible retrieveDate is refused, never stored, and jams no upload', async (t) => {
  const peer = await RawPeer.start();
  peer.respond = acceptingAnswer;
  const ftp = await FileServer.start('ftp', { users: ['diag:pw'] });
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${peer.port}/ocpp/`, ChargeId: 'CP1', Sn: 'ABC123' },
    env: { TZ: 'UTC' },
  });
  t.after(async () => {
    try {
      await station.stop();
    } finally {
      await Promise.all([peer.close(), ftp.stop()]);
    }
  });
  let conn = await runningConnection(peer);

  for (const date of ['2026-02-30T10:00:00.000Z', '2026-13-45T99:99:99.000Z', '123456789-01-01T00:00:00.000Z']) {
    const answer = await call(conn, 'UpdateFirmware', { location: 'http://127.0.0.1:9/fw.bin', retrieveDate: date });
    assert.deepEqual(answer.slice(0, 3), [4, answer[1], 'PropertyConstraintViolation'], date);
  }
  const tables = execFileSync('sqlite3', [path.join(station.root, 'var', 'ocpp_data', 'Update_Firmware.db'),
    'SELECT COUNT(*) FROM sqlite_master WHERE name = \'Downloaded_Url_Table\'' +
    ' AND (SELECT COUNT(*) FROM Downloaded_Url_Table) > 0'], { encoding: 'utf8' });
  assert.equal(tables.trim(), '0', 'no firmware request stored');

  for (const round of ['now', 'after a restart']) {
    const from = conn.messages.length;
    const answer = await call(conn, 'GetDiagnostics', { location: ftp.url('/up', 'diag:pw'), retries: 0 });
    assert.equal(answer[0], 3, round);
    assert.match(answer[2].fileName, /^Logs_ABC123_/, round);
    await waitFor(() => diagnostics(conn, from).length === 2, 30000, `the upload ${round}`);
    assert.deepEqual(diagnostics(conn, from), ['Uploading', 'Uploaded'], round);
    assert.ok(fs.existsSync(path.join(ftp.root, 'up', answer[2].fileName)), round);
    if (round === 'now') {
      await station.restart();
      conn = await runningConnection(peer, conn);
    }
  }
});
