// scripts/run.sh as a user runs it: it names the sandbox, the station's log
// file, the central system and, once the station has bound it, the
// console's real address, then shows the station's log (its LogLevel
// setting, INFO by default); an idle station adds nothing to the terminal
// nor to its log file; a charge shows its StartTransaction; a charge and
// Ctrl-C, which opens the contactor within 2 s and stops the station once,
// in order, print no ERR line, and the script ends with status 0; every
// line of the log file is whole (no line begins inside another) and UTF-8.
// With the console's port taken by another program the script says so and
// how to choose another, and points at no console.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { simCommand, waitFor } = require('./support/station');
const { Shell, scriptEnv } = require('./support/shell');

const START_MS = 90000;   // sandbox, simulator, self-test, network, first connection
const IDLE_MS = 32000;    // longer than the WebSocket ping (30 s) and six network passes
const STOP_MS = 60000;
const LOG_LINE = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(ERR|WARN|NOTICE|INFO|DEBUG)\] /;

test('scripts/run.sh: a quiet terminal while idle, and Ctrl-C stops the station in order', async (t) => {
  const env = scriptEnv(t);
  const run = Shell.start('scripts/run.sh', env);
  t.after(() => run.stop());

  const header = await run.waitForLine(/^The station's log follows; Ctrl-C stops the station\.$/,
    START_MS);
  const head = run.lines.slice(0, header).join('\n');
  const stationLog = path.join(env.STATION_SANDBOX, 'var', 'log', 'station.log');
  assert.match(head, new RegExp(`^Sandbox: +${env.STATION_SANDBOX}$`, 'm'));
  assert.match(head, new RegExp(`^Station log: +${stationLog} `, 'm'));
  assert.match(head, /^Central system: +ws:\/\/127\.0\.0\.1:\d+\/ocpp\/, the test central system/m);
  // The address the station really bound (it was asked for any free port).
  const consoleLine = /^Console: +http:\/\/127\.0\.0\.1:(\d+)\/ /m.exec(head);
  assert.ok(consoleLine, head);

  // Start-up: the station connects and reports its connectors.
  const reporting = await run.waitForLine(/\[INFO\] .* - Starting status reporting$/, START_MS, header);
  // Lines reach the terminal as they are logged (the time has whole seconds).
  const loggedAt = new Date(run.lines[reporting].slice(0, 19).replace(' ', 'T')).getTime();
  assert.ok(run.times[reporting] - loggedAt < 5000, `shown ${run.times[reporting] - loggedAt} ms after it was logged`);
  await run.waitForQuiet(5000, 30000);
  const shown = run.lines.slice(header + 1);
  assert.ok(shown.length > 0);
  for (const line of shown) assert.match(line, LOG_LINE, 'only log lines follow the start-up lines');
  assert.ok(!shown.some((line) => /\[DEBUG\]/.test(line)), 'nothing below INFO on the terminal');

  // Idle: nothing on the terminal, nor in the file (its network passes log at DEBUG).
  const before = run.lines.length;
  const fileBefore = fs.statSync(stationLog).size;
  await new Promise((resolve) => setTimeout(resolve, IDLE_MS));
  assert.deepEqual(run.lines.slice(before), [], 'an idle station adds nothing to the terminal');
  const file = fs.readFileSync(stationLog, 'utf8');
  assert.equal(file.slice(fileBefore), '', 'nor to its log file at INFO');
  assert.doesNotMatch(file, /\[DEBUG\] .* - 网卡已经激活$/m, 'the network passes are below the level');
  assert.match(file, /^versionNum=0\.1\.3\.97_OCPP$/m, 'what the station prints outside its log is in the file too');
  assert.match(file, new RegExp(` - Front-end web server listening on port ${consoleLine[1]} \\(address 127\\.0\\.0\\.1\\)$`, 'm'),
    'the port the station logged');

  // A charge, stopped by Ctrl-C below.
  const sim = (command) => simCommand(env.STATION_SANDBOX, command);
  assert.equal(await sim('ev 0 plug'), 'ok');
  await run.waitForLine(/ - gun 1 status: Preparing/, STOP_MS, before);
  await run.waitForLine(/\[INFO\] .* - gun 1: StartTransaction \S+ of the charge .* sent$/, STOP_MS, before);
  assert.equal(await sim('ev 0 state C'), 'ok');
  await run.waitForLine(/ - gun 1 status: Charging$/, STOP_MS, before);
  await waitFor(async () => (await sim('gpio get 7')) === '1', STOP_MS, 'the contactor');

  assert.equal(await simCommand(env.STATION_SANDBOX, 'safety'), 'violations=0');
  // Ctrl-C reaches the station at once: the contactor opens within 2 s.
  const interrupted = Date.now();
  run.signalGroup('SIGINT');
  await waitFor(async () => (await sim('gpio get 7')) === '0', STOP_MS, 'the contactor to open');
  const opened = Date.now() - interrupted;
  t.diagnostic(`the contactor opened ${opened} ms after Ctrl-C`);
  assert.ok(opened < 2000, `the contactor opened ${opened} ms after Ctrl-C`);
  const status = await run.wait(STOP_MS);
  assert.equal(status, 0, run.output());
  const stop = run.lines.slice(before).join('\n');
  assert.match(stop, /\[NOTICE\] .* - Signal 2: stopping the station$/m);
  assert.match(stop, /\[NOTICE\] .* - Station stopped in order$/m);
  const log = fs.readFileSync(stationLog, 'utf8');
  assert.equal(log.match(/ - Signal \d+: stopping the station$/mg).length, 1, 'one stop signal reaches the station');
  assert.doesNotMatch(log, /ending at once/);
  assert.deepEqual(log.split('\n').filter((line) => / \[ERR\] /.test(line)), [],
    'a start, a charge and Ctrl-C print no ERR line');
  // Whole lines: each ends with a line feed, none holds a carriage return,
  // and a log line's date begins a line, never the middle of one.
  const bytes = fs.readFileSync(stationLog);
  assert.doesNotThrow(() => new TextDecoder('utf-8', { fatal: true }).decode(bytes), 'the log file is UTF-8');
  assert.ok(log.endsWith('\n'), 'the last line is whole');
  const logDate = /\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(ERR|WARN|NOTICE|INFO|DEBUG)\] /;
  const broken = log.split('\n').filter((line) => line.includes('\r') || logDate.test(line.replace(LOG_LINE, '')));
  assert.deepEqual(broken, [], 'no line begins inside another');
  // The central system and the simulator ended after the station.
  assert.ok(!fs.existsSync(path.join(env.STATION_SANDBOX, 'run', 'central-system.sock')));
});

test('scripts/run.sh with the console\'s port taken says so, and how to choose another', async (t) => {
  // Another program holds a real port on loopback.
  const other = net.createServer();
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => other.close(resolve)));
  const taken = `127.0.0.1:${other.address().port}`;
  const env = { ...scriptEnv(t), STATION_WEB_LISTEN: taken };
  // An earlier run's messages on the same sandbox, its address gone.
  const messages = path.join(env.STATION_SANDBOX, 'var', 'log', 'central-system.out');
  const earlier = 'listening ws://127.0.0.1:1/ocpp/\n2026-12-13T10:00:00.000Z <- station [2,"1","Heartbeat",{}]\n';
  fs.mkdirSync(path.dirname(messages), { recursive: true });
  fs.writeFileSync(messages, earlier);
  const run = Shell.start('scripts/run.sh', env);
  t.after(() => run.stop());

  const header = await run.waitForLine(/^The station's log follows; Ctrl-C stops the station\.$/, START_MS);
  const head = run.lines.slice(0, header).join('\n');
  assert.match(head, new RegExp(`^Console: +none: ${taken.replace(/\./g, '\\.')} is taken by another program\. `,
    'm'));
  assert.match(head, /STATION_WEB_LISTEN=127\.0\.0\.1:0/);
  assert.doesNotMatch(head, /http:\/\//, 'no address is given');
  await run.waitForLine(/\[ERR\] .* - Front-end web server cannot listen on .*Address already in use/, START_MS);
  // The station runs on without its console.
  await run.waitForLine(/ - Starting status reporting$/, START_MS, header);
  // This run's central system: its own address, the earlier messages kept.
  assert.doesNotMatch(head, /^Central system: +ws:\/\/127\.0\.0\.1:1\//m);
  const kept = fs.readFileSync(messages, 'utf8');
  assert.ok(kept.startsWith(earlier), 'the earlier run\'s messages are kept');
  assert.match(kept.slice(earlier.length), /^listening ws:\/\/127\.0\.0\.1:\d+\/ocpp\/$/m);
  assert.equal(await simCommand(env.STATION_SANDBOX, 'safety'), 'violations=0');
  assert.equal(await run.interrupt(STOP_MS), 0, run.output());
});
