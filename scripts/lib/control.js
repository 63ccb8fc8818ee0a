// Talks to what scripts/run.sh runs in a sandbox, one request line and one
// answer line over a UNIX stream socket (scripts/sim.sh, scripts/csms.sh):
//   node scripts/lib/control.js sim SOCKET WORD...       simulator command
//   node scripts/lib/control.js csms SOCKET ACTION [PAYLOAD]
// A socket not there yet is waited for (the run script may still be
// starting). Exit status 0 on an answer that is no error, 1 otherwise,
// 2 on a wrong use.
'use strict';

const fs = require('node:fs');
const net = require('node:net');
const nodePath = require('node:path');

const SOCKET_WAIT_MS = 30000;

function fail(message, status = 1) {
  process.stderr.write(`${message}\n`);
  process.exit(status);
}

// Connects, retrying while the socket is missing or refused, until waitMs.
function connect(path, waitMs) {
  const deadline = Date.now() + waitMs;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const socket = net.createConnection(path);
      socket.once('connect', () => resolve(socket));
      socket.once('error', (error) => {
        if ((error.code === 'ENOENT' || error.code === 'ECONNREFUSED') && Date.now() < deadline) {
          setTimeout(attempt, 200);
        } else {
          reject(error);
        }
      });
    };
    attempt();
  });
}

// Sends one line; resolves with the first line of the answer.
async function exchange(path, line, what) {
  const sandbox = nodePath.dirname(nodePath.dirname(path));
  if (!fs.existsSync(sandbox)) fail(`no sandbox at ${sandbox}: start scripts/run.sh first (or set STATION_SANDBOX)`);
  let socket;
  try {
    socket = await connect(path, SOCKET_WAIT_MS);
  } catch (error) {
    fail(`no ${what} answers at ${path} (${error.code || error.message}): is scripts/run.sh running on this sandbox?`);
  }
  return new Promise((resolve, reject) => {
    let answer = '';
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      answer += chunk;
      const end = answer.indexOf('\n');
      if (end >= 0) {
        socket.destroy();
        resolve(answer.slice(0, end));
      }
    });
    socket.on('error', reject);
    socket.on('close', () => reject(new Error(`the ${what} closed the connection without an answer`)));
    socket.write(`${line}\n`);
  });
}

async function sim(path, words) {
  if (words.length === 0) fail('usage: scripts/sim.sh COMMAND...  (for example: scripts/sim.sh ev 0 plug)', 2);
  const answer = await exchange(path, words.join(' '), 'simulator');
  process.stdout.write(`${answer}\n`);
  if (answer.startsWith('error')) process.exit(1);
}

async function csms(path, args) {
  if (args.length < 1 || args.length > 2) {
    fail("usage: scripts/csms.sh ACTION [PAYLOAD]  (for example: scripts/csms.sh ChangeAvailability '{\"connectorId\":1,\"type\":\"Inoperative\"}')", 2);
  }
  const [action, payloadText = '{}'] = args;
  let payload;
  try {
    payload = JSON.parse(payloadText);
  } catch (error) {
    fail(`the payload is not JSON: ${error.message}`, 2);
  }
  const answer = JSON.parse(await exchange(path, JSON.stringify({ action, payload }), 'test central system'));
  if (answer.error) {
    const { code, description, details } = answer.error;
    const known = ['BadRequest', 'NoStation', 'NotSent', 'Timeout'].includes(code);
    fail(`${known ? '' : 'CALLERROR '}${code}: ${description}${details ? ` ${JSON.stringify(details)}` : ''}`);
  }
  process.stdout.write(`${JSON.stringify(answer.result)}\n`);
}

const [mode, path, ...rest] = process.argv.slice(2);
const run = { sim, csms }[mode];
if (!run || !path) fail('usage: control.js sim|csms SOCKET ...', 2);
run(path, rest).catch((error) => fail(error.message));
