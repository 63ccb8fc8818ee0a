// The station's web console as a client sees it: its port (from the
// station's log), HTTP requests with curl, and the console WebSocket.
//
//   const port = await webPort(station);
//   const ws = await ConsoleSocket.open(port);
//   const token = await ws.login('admin', 'wodge572');
//   const [data] = await ws.request({ type: 'get_basic_settings', token }, ['basic_settings_data']);
'use strict';

const { execFile } = require('node:child_process');
const WebSocket = require('ws');
const { waitFor } = require('./station');

const DEFAULT_PASSWORDS = { admin: 'wodge572', member: 'plinth384' };

// The port the station's web console listens on.
async function webPort(station) {
  const { line } = await station.waitForLog(/Front-end web server listening on port \d+/);
  return Number(/port (\d+)/.exec(line)[1]);
}

// Waits for the station's line on a failed log-in (from log index `from`
// on), then out the pause it puts on the next log-in after the last such
// line: 1 s after an address's first failure, twice as long after each
// next, at most 30 s.
async function loginPauseOver(station, from = 0) {
  const failed = /Front-end login failed: .* failures=(\d+)$/;
  await station.waitForLog(failed, { from });
  let index = station.log.length - 1;
  while (!failed.test(station.log[index])) index--;
  const failures = Number(failed.exec(station.log[index])[1]);
  const pauseMs = Math.min(1000 * 2 ** Math.min(failures - 1, 15), 30000);
  await waitFor(() => Date.now() >= station.logTime(index) + pauseMs, pauseMs + 1000, 'the log-in pause');
}

// Runs curl with the arguments; resolves with { status, headers, body,
// interim } (body as a Buffer, interim the statuses of "1xx" answers
// before the final one). `-s -i` are added.
function curl(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-s', '-i', '--max-time', '20', ...args], { encoding: 'buffer', maxBuffer: 16 << 20 },
      (error, stdout) => {
        if (error && stdout.length === 0) return reject(error);
        let text = stdout;
        const interim = [];
        for (;;) {
          const end = text.indexOf('\r\n\r\n');
          if (end < 0) return resolve({ status: 0, headers: {}, body: text, interim });
          const head = text.subarray(0, end).toString('latin1').split('\r\n');
          const status = Number(head[0].split(' ')[1]);
          text = text.subarray(end + 4);
          if (status >= 200 || status === 0) {
            const headers = {};
            for (const line of head.slice(1)) {
              const colon = line.indexOf(':');
              headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
            }
            return resolve({ status, headers, body: text, interim });
          }
          interim.push(status);
        }
      });
  });
}

class ConsoleSocket {
  static open(port, options = {}) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(`ws://127.0.0.1:${port}/websocket`, options);
      const client = new ConsoleSocket(socket);
      socket.once('open', () => resolve(client));
      socket.once('error', reject);
      socket.once('unexpected-response', (request, response) =>
        reject(Object.assign(new Error(`upgrade refused: ${response.statusCode}`), { status: response.statusCode })));
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.received = []; // every text received, parsed
    this.closed = null;
    socket.on('message', (data) => this.received.push(JSON.parse(data.toString('utf8'))));
    socket.on('close', (code) => { this.closed = { code }; });
  }

  send(message) {
    this.socket.send(typeof message === 'string' ? message : JSON.stringify(message));
  }

  // Sends the message and waits for one answer of each of the types, in
  // order; resolves with them. Answers that came before are not taken.
  async request(message, types, timeoutMs = 15000) {
    const from = this.received.length;
    this.send(message);
    const answers = [];
    let index = from;
    for (const type of types) {
      const found = await waitFor(() => {
        for (let i = index; i < this.received.length; i++) {
          if (this.received[i].type === type) return { i };
        }
        return null;
      }, timeoutMs, `an answer of type ${type} to ${JSON.stringify(message).slice(0, 200)}`);
      answers.push(this.received[found.i]);
      index = found.i + 1;
    }
    return answers;
  }

  // Every message received after the request, once `count` have arrived.
  async exchange(message, count, timeoutMs = 15000) {
    const from = this.received.length;
    this.send(message);
    await waitFor(() => this.received.length >= from + count, timeoutMs, `${count} answers`);
    return this.received.slice(from);
  }

  async login(user, password = DEFAULT_PASSWORDS[user]) {
    const [answer] = await this.request({ type: 'login', username: user, password }, ['login']);
    if (!answer.success) throw new Error(`login of ${user} failed: ${answer.message}`);
    return answer.token;
  }

  close() {
    this.socket.close();
  }
}

module.exports = { webPort, curl, ConsoleSocket, DEFAULT_PASSWORDS, loginPauseOver };
