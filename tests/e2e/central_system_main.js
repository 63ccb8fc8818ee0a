// The test central system as a program, for scripts/run.sh: listens on
// 127.0.0.1 (a free port, or --port N), accepts every station, answers its
// CALLs (BootNotification Accepted, each StartTransaction a new
// transactionId from 1) and prints every message it receives or sends.
// The first line names the URL to configure:
//   listening ws://127.0.0.1:PORT/ocpp/
// With --control PATH it also takes requests on a UNIX stream socket, one
// JSON line per connection, and sends them to the newest connected station
// as CALLs (scripts/csms.sh):
//   {"action":"RemoteStartTransaction","payload":{"idTag":"DEMO"},"timeoutMs":60000}
// answered by one line: {"result":{...}} or {"error":{"code","description"}}.
// Stops on SIGINT or SIGTERM.
'use strict';

const fs = require('node:fs');
const net = require('node:net');
const { CentralSystem } = require('./support/central_system');

const CALL_TIMEOUT_MS = 60000;  // waiting for a station, then for its answer

function usage() {
  console.error('usage: central_system_main.js [--port N] [--control PATH]');
  process.exit(2);
}

function argument(name) {
  const index = process.argv.indexOf(name);
  if (index < 0) return null;
  if (index + 1 >= process.argv.length) usage();
  return process.argv[index + 1];
}

function portArgument() {
  const text = argument('--port');
  if (text === null) return 0;
  const port = Number(text);
  if (!Number.isInteger(port) || port < 0 || port > 65535) usage();
  return port;
}

// One request line as a CALL to the newest connected station; resolves with
// the answer object.
async function callStation(cs, line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    return { error: { code: 'BadRequest', description: 'the request is not a JSON object' } };
  }
  const { action, payload = {}, timeoutMs = CALL_TIMEOUT_MS } = request ?? {};
  if (typeof action !== 'string' || action === '' || typeof payload !== 'object' || payload === null ||
      Array.isArray(payload) || !Number.isFinite(timeoutMs) || timeoutMs <= 0) {
    return { error: { code: 'BadRequest', description: 'needs "action" (a text) and "payload" (an object)' } };
  }
  const deadline = Date.now() + timeoutMs;
  let client;
  try {
    client = await cs.waitForAnyClient(timeoutMs);
  } catch {
    return { error: { code: 'NoStation', description: `no station connected within ${timeoutMs / 1000} s` } };
  }
  // A CALL the OCPP 1.6 schemas refuse is never sent (strict mode).
  let sent = false;
  const onCall = ({ outbound, payload: message }) => {
    if (outbound && message[2] === action) sent = true;
  };
  client.on('call', onCall);
  try {
    const result = await client.call(action, payload, { callTimeoutMs: Math.max(1, deadline - Date.now()) });
    return { result };
  } catch (error) {
    if (!sent) {
      return { error: { code: 'NotSent', description: `the OCPP 1.6 schemas refuse it: ${error.message}` } };
    }
    return {
      error: {
        code: error.rpcErrorCode ?? (error.name === 'TimeoutError' ? 'Timeout' : error.name),
        description: error.message,
        ...(error.details && Object.keys(error.details).length > 0 ? { details: error.details } : {}),
      },
    };
  } finally {
    client.off('call', onCall);
  }
}

// Serves request lines on a UNIX stream socket at `path`.
async function serveControl(cs, path) {
  fs.rmSync(path, { force: true });
  const server = net.createServer((connection) => {
    let text = '';
    connection.setEncoding('utf8');
    connection.on('error', () => {});
    connection.on('data', async (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end < 0) return;
      connection.removeAllListeners('data');
      const answer = await callStation(cs, text.slice(0, end));
      connection.end(`${JSON.stringify(answer)}\n`);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(path, resolve);
  });
  return server;
}

async function main() {
  const port = portArgument();
  const controlPath = argument('--control');
  const cs = await CentralSystem.start(port);
  const push = cs.messages.push.bind(cs.messages);
  cs.messages.push = (...items) => {
    for (const { outbound, text } of items) {
      console.log(`${new Date().toISOString()} ${outbound ? '-> station' : '<- station'} ${text}`);
    }
    return push(...items);
  };
  const pushFailure = cs.failures.push.bind(cs.failures);
  cs.failures.push = (...items) => {
    for (const failure of items) console.log(`${new Date().toISOString()} ${failure}`);
    return pushFailure(...items);
  };
  const control = controlPath === null ? null : await serveControl(cs, controlPath);
  console.log(`listening ws://127.0.0.1:${cs.port}/ocpp/`);

  const stop = async () => {
    if (control) {
      control.close();
      fs.rmSync(controlPath, { force: true });
    }
    await cs.close();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
