// The simulator's safety watch as every end-to-end test meets it: a
// station at rest shows no violation, and a violation the test forces (the
// contactor of an empty, unlocked gun closed behind the station's back)
// is counted, described, and makes the shared stop() fail.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Station, waitFor } = require('./support/station');

test('a forced violation is counted and fails the end of the test', async () => {
  const station = await Station.start({ config: { NetType: 0 } });
  let stopped = false;
  try {
    await station.waitForLog(/ station tasks started$/);
    assert.equal(await station.sim('safety'), 'violations=0');
    await station.sim('gpio set 7 1');
    const answer = await waitFor(async () => {
      const text = await station.sim('safety');
      return text.startsWith('violations=0') ? null : text;
    }, 5000, 'a violation');
    assert.match(answer, /^violations=\d+ gun 0: contactor closed more than \d+ ms after /);
    stopped = true;
    await assert.rejects(station.stop(), /the simulator saw \d+ safety violation/);
  } finally {
    if (!stopped) await station.stop({ checkSafety: false });
  }
});
