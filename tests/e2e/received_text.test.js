// What the station refuses of the texts it receives, against the strict
// test central system: a text that is not UTF-8 (on the OCPP connection
// and on the web console) is refused and changes nothing, so the next
// charge's messages are valid; a local list longer than the station
// advertises is "Failed" and changes nothing.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startOnlineStation, calls, waitForStatus, STEP_MS, IDENTITY } = require('./support/central_system');
const { waitFor, runningClient, localList } = require('./support/station');
const { webPort, ConsoleSocket } = require('./support/console');

// A text frame with bytes as they are: the library's own socket, which
// checks nothing it sends.
function sendBytes(socket, ...parts) {
  socket.send(Buffer.concat(parts.map((part) => Buffer.from(part))), { binary: false });
}

async function value(client, key) {
  const answer = await client.call('GetConfiguration', { key: [key] });
  return answer.configurationKey[0].value;
}

test('received texts the station refuses', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  let client = await runningClient(cs, IDENTITY);
  const qrPrefix = await value(client, 'QRqodePrefix');

  await t.test('a text that is not UTF-8 closes the connection with 1007 and stores nothing', async () => {
    const closed = new Promise((resolve) => client.once('close', resolve));
    // The second text arrives while the connection closes: it is dropped.
    sendBytes(client._ws, '[2,"u1","ChangeConfiguration",{"key":"PredefinedCardID","value":"AB', [0xff], '"}]');
    sendBytes(client._ws, '[2,"u2","DataTransfer",{"vendorId":"qrcode","data":"https://pay.example/',
      [0xc0, 0xaf], '"}]');
    const { code } = await closed;
    assert.equal(code, 1007);
    client = await runningClient(cs, IDENTITY);
    assert.equal(station.logMatches(/Received text is not UTF-8, closing the connection \(1007\)/).length, 1);
    assert.equal(await value(client, 'PredefinedCardID'), 'actsru');
    assert.equal(await value(client, 'QRqodePrefix'), qrPrefix);
  });

  await t.test('the next charge\'s messages are valid', async () => {
    const from = calls(cs, 'StartTransaction').length;
    await station.sim('ev 0 plug');
    const start = await waitFor(() => calls(cs, 'StartTransaction')[from], STEP_MS, 'StartTransaction');
    assert.equal(start.payload.idTag, 'actsru');
    await station.sim('ev 0 unplug');
    await waitFor(() => calls(cs, 'StopTransaction').length > 0, STEP_MS, 'StopTransaction');
    await waitForStatus(cs, 1, 'Available', 1);
    cs.assertHealthy();
  });

  await t.test('a console message that is not UTF-8 is answered with an error and stores nothing', async () => {
    const ws = await ConsoleSocket.open(await webPort(station));
    t.after(() => ws.close());
    const token = await ws.login('admin');
    const from = ws.received.length;
    sendBytes(ws.socket, `{"type":"set_all_ocpp_configuration","token":"${token}",`,
      '"items":[{"key":"PredefinedCardID","value":"CD', [0xed, 0xa0, 0x80], '"}]}');
    await waitFor(() => ws.received.length > from, 15000, 'the answer');
    assert.deepEqual(ws.received[from], { type: 'parse_error', success: false, message: 'invalid utf-8' });
    const [keys] = await ws.request({ type: 'get_all_ocpp_configuration', token }, ['ocpp_configuration_data']);
    assert.equal(keys.configurationKey.find((k) => k.key === 'PredefinedCardID').value, 'actsru');
    assert.equal(ws.closed, null, 'the console stays connected');
  });

  await t.test('a local list longer than the station advertises is Failed and changes nothing', async () => {
    const entries = (prefix, count) => Array.from({ length: count },
      (_, i) => ({ idTag: `${prefix}${i}`, idTagInfo: { status: 'Accepted' } }));
    const send = (listVersion, updateType, list) =>
      client.call('SendLocalList', { listVersion, updateType, localAuthorizationList: list });
    assert.deepEqual(await send(1, 'Full', entries('A', 2)), { status: 'Accepted' });
    // SendLocalListMaxLength is 48.
    assert.deepEqual(await send(2, 'Full', entries('B', 60)), { status: 'Failed' });
    assert.deepEqual(await client.call('GetLocalListVersion', {}), { listVersion: 1 });
    assert.deepEqual((await localList(station.root)).entries.map((e) => e.idTag), ['A0', 'A1']);
    // LocalAuthListMaxLength is 96: 2 + 48 fit, 48 more do not.
    assert.deepEqual(await send(3, 'Differential', entries('C', 48)), { status: 'Accepted' });
    assert.deepEqual(await send(4, 'Differential', entries('D', 48)), { status: 'Failed' });
    const list = await localList(station.root);
    assert.equal(list.listVersion, 3);
    assert.equal(list.entries.length, 50);
    cs.assertHealthy();
  });
});
