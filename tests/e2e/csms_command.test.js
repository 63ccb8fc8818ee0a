// The test central system of scripts/run.sh and scripts/csms.sh, with an
// OCPP client in strict mode standing in for the station: each
// StartTransaction gets the next transactionId (a start sent again gets
// its own id back), and scripts/csms.sh sends a CALL through the central
// system's control socket and prints the station's answer.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFile, spawn } = require('node:child_process');
const { RPCClient } = require('ocpp-rpc');
const { waitFor, REPO } = require('./support/station');
const { scriptEnv } = require('./support/shell');

function csms(env, ...args) {
  return new Promise((resolve) => {
    execFile(path.join(REPO, 'scripts', 'csms.sh'), args, { env, timeout: 30000 }, (error, stdout, stderr) => {
      resolve({ status: error ? error.code : 0, stdout, stderr });
    });
  });
}

test('the test central system numbers transactions and scripts/csms.sh calls the station', async (t) => {
  const env = scriptEnv(t);
  const control = path.join(env.STATION_SANDBOX, 'run', 'central-system.sock');
  fs.mkdirSync(path.dirname(control), { recursive: true });
  const cs = spawn('node', [path.join(REPO, 'tests', 'e2e', 'central_system_main.js'), '--control', control],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  cs.stdout.setEncoding('utf8');
  cs.stdout.on('data', (chunk) => { out += chunk; });
  const ended = new Promise((resolve) => cs.on('exit', resolve));
  t.after(async () => {
    cs.kill('SIGTERM');
    await ended;
  });
  const url = await waitFor(() => /^listening (\S+)$/m.exec(out)?.[1], 10000, 'the central system to listen');

  const station = new RPCClient({ endpoint: url, identity: 'CP1', protocols: ['ocpp1.6'], strictMode: true });
  station.handle('ChangeAvailability', ({ params }) => ({ status: params.type === 'Operative' ? 'Accepted' : 'Rejected' }));
  station.handle('Reset', () => {
    throw Object.assign(new Error('not today'), { rpcErrorCode: 'NotSupported' });
  });
  await station.connect();
  t.after(() => station.close({ force: true }));

  const start = (connectorId, timestamp) => station.call('StartTransaction',
    { connectorId, idTag: 'DEMO', meterStart: 0, timestamp });
  const first = await start(1, '2030-01-01T00:00:00.000Z');
  const second = await start(2, '2030-01-01T00:00:01.000Z');
  const again = await start(1, '2030-01-01T00:00:00.000Z');
  assert.deepEqual([first.transactionId, second.transactionId, again.transactionId], [1, 2, 1]);

  const cases = [
    { args: ['ChangeAvailability', '{"connectorId":1,"type":"Operative"}'], status: 0,
      stdout: '{"status":"Accepted"}\n' },
    { args: ['Reset', '{"type":"Soft"}'], status: 1, stderr: /^CALLERROR NotSupported: not today/ },
    { args: ['ChangeAvailability', '{"connectorId":1}'], status: 1,
      stderr: /^NotSent: the OCPP 1\.6 schemas refuse it: .*type/ },
    { args: ['NoSuchAction'], status: 1, stderr: /^NotSent: / },
    { args: ['ChangeAvailability', '{"connectorId":'], status: 2, stderr: /^the payload is not JSON/ },
    { args: [], status: 2, stderr: /^usage: scripts\/csms\.sh ACTION \[PAYLOAD\]/ },
  ];
  for (const c of cases) {
    const result = await csms(env, ...c.args);
    assert.equal(result.status, c.status, `${c.args.join(' ')}: ${result.stderr}`);
    if (c.stdout !== undefined) assert.equal(result.stdout, c.stdout);
    if (c.stderr) assert.match(result.stderr, c.stderr);
  }
  // Only the CALLs the schemas allow went out, and each was printed.
  assert.match(out, /-> station \[2,"[^"]+","ChangeAvailability",\{"connectorId":1,"type":"Operative"\}\]/);
  assert.doesNotMatch(out, /-> station .*NoSuchAction/);
});

test('scripts/csms.sh without a sandbox says so at once', async () => {
  const result = await new Promise((resolve) => {
    execFile(path.join(REPO, 'scripts', 'csms.sh'), ['Heartbeat'],
      { env: { ...process.env, STATION_SANDBOX: path.join(REPO, 'build', 'no-such-sandbox') }, timeout: 20000 },
      (error, stdout, stderr) => resolve({ status: error ? error.code : 0, stderr }));
  });
  assert.equal(result.status, 1);
  assert.match(result.stderr, /^no sandbox at .*no-such-sandbox: start scripts\/run\.sh first/);
});
