// Nobody locks the console out: while two dozen WebSockets that never log
// in and two dozen requests whose head never ends are held open against a
// running station, a fresh client still gets the page and logs in within
// 3 s. The station closes the WebSockets beyond its cap per address and
// drops the half-sent requests after its request time-out.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { Station, waitFor } = require('./support/station');
const { webPort, curl, ConsoleSocket } = require('./support/console');

const HELD = 24;
const FRESH_MS = 3000;

// A request whose head never ends; resolves once connected.
function halfSentRequest(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ');
      resolve(socket);
    });
    socket.closedByStation = false;
    socket.resume();  // reads the station's answer, so its end is seen
    socket.on('close', () => { socket.closedByStation = true; });
    socket.on('error', () => {});
    socket.once('error', reject);
  });
}

test('a fresh client gets the console while idle connections are held open', async (t) => {
  const station = await Station.start();
  const port = await webPort(station);
  const sockets = [];
  const requests = [];
  t.after(async () => {
    for (const s of sockets) s.socket.terminate();
    for (const r of requests) r.destroy();
    await station.stop();
  });

  for (let i = 0; i < HELD; i++) sockets.push(await ConsoleSocket.open(port));
  for (let i = 0; i < HELD; i++) requests.push(await halfSentRequest(port));

  const asked = Date.now();
  const page = await curl(['--max-time', '10', `http://127.0.0.1:${port}/`]);
  const pageMs = Date.now() - asked;
  assert.equal(page.status, 200);
  assert.deepEqual([...page.body.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  assert.ok(pageMs < FRESH_MS, `the page took ${pageMs} ms`);

  const opened = Date.now();
  const fresh = await ConsoleSocket.open(port);
  const token = await fresh.login('admin');
  const [basic] = await fresh.request({ type: 'get_basic_settings', token }, ['basic_settings_data']);
  const consoleMs = Date.now() - opened;
  assert.equal(basic.type, 'basic_settings_data');
  assert.ok(consoleMs < FRESH_MS, `the console took ${consoleMs} ms`);
  fresh.close();

  // At most four WebSockets of one address stay open: the others were
  // closed, the longest silent first.
  await waitFor(() => sockets.filter((s) => s.closed).length >= HELD - 4, 5000, 'the WebSockets beyond the cap closed');
  assert.ok(sockets.slice(HELD - 3).every((s) => !s.closed), 'the newest ones stay');
  await station.waitForLog(/\[WARN\] .*Front-end websocket closed to make room: conn=\S+ from=127\.0\.0\.1/);
  // A head that never ends is dropped after the request time-out.
  await waitFor(() => requests.every((r) => r.closedByStation), 15000, 'the half-sent requests dropped');
});
