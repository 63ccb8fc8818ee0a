// The station's WebSocket connection against the test central system
// (ocpp-rpc, strict mode) and a raw peer that shows frames: the upgrade
// request, texts both ways, a message in fragments, and coming back after
// the central system was away. One station for the whole file.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Station, waitFor } = require('./support/station');
const { CentralSystem } = require('./support/central_system');
const { RawPeer, OP } = require('./support/raw_peer');

test.describe('OCPP connection', () => {
  let cs;
  let station;
  let peer;

  test.before(async () => {
    cs = await CentralSystem.start();
    station = await Station.start({
      config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: 'CP1' },
    });
  });

  test.after(async () => {
    if (peer) await peer.close();
    if (cs) await cs.close();
    if (station) await station.stop();
  });

  test('the upgrade names the path, the subprotocol and the Host; texts flow both ways', async () => {
    await cs.waitForClient('CP1', 45000);
    const [handshake] = cs.handshakes;
    assert.equal(handshake.url, '/ocpp/CP1');
    assert.deepEqual(handshake.protocols, ['ocpp1.6']);
    assert.equal(handshake.headers.host, `127.0.0.1:${cs.port}`);
    await station.waitForLog(/\[INFO\] .* - Connection established$/);
    assert.equal(station.logMatches(/ - Starting OCPP client$/).length, 1);

    // Station to central system, and the answer back to the station.
    const boot = await cs.waitForCall('BootNotification', 15000);
    await station.waitForLog(new RegExp(`Received payload: code=3 action=unknown messageId=${boot.messageId} `));
    cs.assertHealthy();
  });

  test('a message in fragments reaches the station as one text; it comes back to the central system', async () => {
    const port = cs.port;
    const closedAt = station.log.length;
    await cs.close();
    await station.waitForLog(/Connection (lost|closed by the central system)/, { from: closedAt });
    peer = await RawPeer.start(port);
    const conn = await peer.waitForConnection(30000);
    assert.equal(conn.request.url, '/ocpp/CP1');
    assert.equal(conn.request.headers.host, `127.0.0.1:${port}`);
    assert.equal(conn.request.headers['sec-websocket-protocol'], 'ocpp1.6');

    const list = [];
    for (let i = 0; JSON.stringify(list).length < 20000; i++) {
      list.push({ idTag: `TAG${100000 + i}`, idTagInfo: { status: 'Accepted' } });
    }
    const text = JSON.stringify([2, 'sll-1', 'SendLocalList',
      { listVersion: 3, updateType: 'Full', localAuthorizationList: list }]);
    const receivedAt = station.log.length;
    conn.sendFragmented(text, 4096);
    const { line } = await station.waitForLog(/Received payload: code=2 action=SendLocalList /, { from: receivedAt });
    assert.match(line, new RegExp(`messageId=sll-1 connectorId=-1 len=${Buffer.byteLength(text)} preview=`));
    assert.doesNotMatch(line, /TAG100000/, 'card ids are masked in the log');
    assert.equal(station.logMatches(/Received payload: /, receivedAt).length, 1, 'one text, not five');

    // Every frame from the station is masked, as a client's must be.
    await waitFor(() => conn.frames.some((f) => f.opcode === OP.text), 15000, 'a frame from the station');
    assert.ok(conn.frames.every((f) => f.masked));

    // The central system comes back: the station reconnects without a restart.
    await peer.close();
    peer = null;
    const handshakes = cs.handshakes.length;
    await cs.listen(port);
    await waitFor(() => cs.handshakes.length > handshakes, 30000, 'a new upgrade');
    await cs.waitForClient('CP1', 5000);
    cs.assertHealthy();
  });
});
