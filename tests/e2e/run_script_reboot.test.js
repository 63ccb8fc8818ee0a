// scripts/run.sh with the station's central system driven by
// scripts/csms.sh: --meter-interval is the station's
// MeterValueSampleInterval, --log-level DEBUG its LogLevel (the terminal
// shows the network passes), a Reset reboots the station and the script
// starts it again on the same sandbox, and Ctrl-C then stops it in order.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { simCommand } = require('./support/station');
const { Shell, scriptEnv } = require('./support/shell');

const START_MS = 90000;
const STOP_MS = 60000;
const CSMS_MS = 90000;

test('scripts/run.sh starts the station again after a Reset, and csms.sh reaches it', async (t) => {
  const env = scriptEnv(t);
  const run = Shell.start('scripts/run.sh --log-level debug --meter-interval 7', env);
  t.after(() => run.stop());
  const header = await run.waitForLine(/^The station's log at DEBUG and above follows; Ctrl-C stops the station\.$/, START_MS);
  const first = await run.waitForLine(/ - Starting status reporting$/, START_MS, header);
  await run.waitForLine(/\[DEBUG\] .* - 网卡已经激活$/, START_MS, header);

  const csms = async (...words) => {
    const shell = Shell.start(`scripts/csms.sh ${words.map((w) => `'${w}'`).join(' ')}`, env);
    assert.equal(await shell.wait(CSMS_MS), 0, shell.output());
    return JSON.parse(shell.lines[0]);
  };
  const { configurationKey } = await csms('GetConfiguration', '{"key":["MeterValueSampleInterval"]}');
  assert.deepEqual(configurationKey.map(({ key, value }) => [key, value]), [['MeterValueSampleInterval', '7']]);

  assert.deepEqual(await csms('Reset', '{"type":"Soft"}'), { status: 'Accepted' });
  const rebooted = await run.waitForLine(/^-- the station rebooted; starting it again$/, START_MS, first);
  await run.waitForLine(/ - Starting status reporting$/, START_MS, rebooted);
  assert.deepEqual(await csms('ChangeAvailability', '{"connectorId":2,"type":"Operative"}'), { status: 'Accepted' });

  assert.equal(await simCommand(env.STATION_SANDBOX, 'safety'), 'violations=0');
  assert.equal(await run.interrupt(STOP_MS), 0, run.output());
  const log = fs.readFileSync(path.join(env.STATION_SANDBOX, 'var', 'log', 'station.log'), 'utf8');
  assert.equal(log.match(/ - Station stopped in order$/mg).length, 1, 'the reboot ended the first run, Ctrl-C the second');
  assert.doesNotMatch(log, /ending at once/);
});
