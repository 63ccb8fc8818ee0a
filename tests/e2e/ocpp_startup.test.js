// The OCPP client start-up as the station runs it: OCPP off, a bad
// central-system URL and a refused gun count. The three stations start
// side by side.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Station, waitFor } = require('./support/station');

test.describe('OCPP client start-up', () => {
  const stations = {};

  test.before(async () => {
    const configs = {
      off: { NetType: 0 },
      badUrl: { NetType: 1, OcppURL: 'http://x/' },
      nineGuns: { NetType: 1, NumberOfConnectors: 9 },
    };
    await Promise.all(Object.entries(configs).map(async ([name, config]) => {
      stations[name] = await Station.start({ config });
    }));
  });

  test.after(async () => {
    await Promise.all(Object.values(stations).map((station) => station.stop()));
  });

  test('with OCPP off the gun threads start about 1 s after the tasks, without the client', async () => {
    const station = stations.off;
    const tasks = await station.waitForLog(/ station tasks started$/);
    const gun1 = await station.waitForLog(/\[INFO\] .* - Thread created successfully for gun 1$/, { from: tasks.index });
    await station.waitForLog(/ - Thread created successfully for gun 2$/, { from: gun1.index });
    await station.waitForLog(/ - Started 5 threads in total \(including base threads and gun threads\)$/);
    const seconds = (station.logTime(gun1.index) - station.logTime(tasks.index)) / 1000;
    assert.ok(seconds >= 0.9 && seconds < 3, `gun threads ${seconds} s after the tasks`);
    assert.deepEqual(station.logMatches(/Starting OCPP client|Connection attempt/), []);
  });

  test('a URL that is not ws:// or wss:// ends the connection thread for good', async () => {
    const station = stations.badUrl;
    const refused = await station.waitForLog(/\[ERR\] .* - URL must start with ws:\/\/ or wss:\/\/$/, { timeoutMs: 45000 });
    const failed = await station.waitForLog(/\[ERR\] .* - Failed to parse server URL$/, { from: refused.index });
    await station.waitForLog(/\[NOTICE\] .* - Client thread exiting$/, { from: failed.index });
    await station.waitForLog(/ - Started 5 threads in total/);
    assert.deepEqual(station.logMatches(/Connection attempt/), []);
    assert.equal(station.process.exited, null, 'the station runs on');
  });

  test('a gun count above two is refused and no gun thread starts', async () => {
    const station = stations.nineGuns;
    await station.waitForLog(
      /\[ERR\] .* - Maximum supported gun count is 2, current configuration is 9, limit exceeded$/,
    );
    await waitFor(() => station.log.length > 0, 1000);
    assert.deepEqual(station.logMatches(/Thread created successfully for gun|Starting OCPP client/), []);
    assert.equal(station.process.exited, null, 'the station runs on');
  });
});
