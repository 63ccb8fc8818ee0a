// With the central system down the station tries three times about 5 s
// apart, pauses 10 s and starts a new round, which it does not log; once
// the central system is up it connects without a restart.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Station } = require('./support/station');
const { CentralSystem } = require('./support/central_system');

test('three attempts, a pause, a new round, then the connection', async () => {
  const cs = new CentralSystem();
  await cs.listen(0);
  const port = cs.port;
  await cs.close(); // nothing listens there now
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${port}/ocpp/`, ChargeId: 'CP1' },
  });
  try {
    const first = await station.waitForLog(/ - Connection attempt 1\/3\.\.\.$/, { timeoutMs: 45000 });
    const second = await station.waitForLog(/ - Connection attempt 2\/3\.\.\.$/, { from: first.index });
    const third = await station.waitForLog(/ - Connection attempt 3\/3\.\.\.$/, { from: second.index });
    const gap = (a, b) => (station.logTime(b.index) - station.logTime(a.index)) / 1000;
    for (const seconds of [gap(first, second), gap(second, third)]) {
      assert.ok(seconds > 4 && seconds < 7.5, `attempts ${seconds} s apart`);
    }
    const unable = await station.waitForLog(/\[ERR\] .* - Unable to connect to server$/, { from: third.index });
    const pause = await station.waitForLog(/ - Retrying in 10 seconds\.\.\.$/, { from: unable.index });

    // The rounds after the first are not logged: the central system sees
    // the next round's first attempt.
    await cs.listen(port);
    await cs.waitForClient('CP1', 20000);
    const seconds = (Date.now() - station.logTime(pause.index)) / 1000;
    assert.ok(seconds > 9.5 && seconds < 13, `new round after ${seconds} s`);
    await station.waitForLog(/ - Connection established after 3 failed attempts$/, { from: pause.index, timeoutMs: 10000 });
    assert.deepEqual(station.logMatches(/Connection attempt/, pause.index), [], 'the second round is quiet');
    cs.assertHealthy();
  } finally {
    await cs.close();
    await station.stop();
  }
});
