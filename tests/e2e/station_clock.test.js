// The station's clock against the strict test central system, whose own
// clock runs a year and a fraction of a second ahead of the machine's so
// that its BootNotification answer's currentTime ends in .972: the
// station keeps that fraction, so a message it stamps in answer to a
// TriggerMessage names a moment between the CALL leaving the central
// system and its message arriving, on the central system's clock, within
// 50 ms (without the fraction it would be 972 ms early).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  CentralSystem, stopAfter, calls, waitForStatus, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor } = require('./support/station');

const YEAR_MS = 365 * 24 * 3600 * 1000;
const BOUND_MS = 50;

test('the station\'s clock keeps the fraction of the central system\'s currentTime', async (t) => {
  const cs = await CentralSystem.start();
  let offset = null; // the central system's clock less the machine's, ms
  const csNow = () => Date.now() + offset;
  cs.handlers.BootNotification = () => {
    const now = Date.now();
    offset = YEAR_MS + ((972 - ((now + YEAR_MS) % 1000)) + 1000) % 1000;
    return { status: 'Accepted', currentTime: new Date(now + offset).toISOString(), interval: 300 };
  };
  cs.handlers.Heartbeat = () => ({ currentTime: new Date(csNow()).toISOString() });
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
  });
  stopAfter(t, station, cs);
  const client = await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitForStatus(cs, 1, 'Available', 0, CONNECT_MS);
  const boot = calls(cs, 'BootNotification');
  assert.equal(boot.length, 1);

  for (let i = 0; i < 3; ++i) {
    const before = calls(cs, 'StatusNotification').length;
    const sentAt = csNow();
    assert.deepEqual(await client.call('TriggerMessage', { requestedMessage: 'StatusNotification', connectorId: 1 }),
      { status: 'Accepted' });
    const sent = await waitFor(() => calls(cs, 'StatusNotification').slice(before)
      .find((c) => c.payload.connectorId === 1), STEP_MS, 'the triggered StatusNotification');
    const stamped = Date.parse(sent.payload.timestamp);
    const arrived = sent.at + offset;
    assert.match(sent.payload.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.ok(stamped >= sentAt - BOUND_MS && stamped <= arrived + 1,
      `stamped ${sent.payload.timestamp}: ${stamped - sentAt} ms after the trigger left, ` +
      `${arrived - stamped} ms before it arrived (central system's clock)`);
  }
  cs.assertHealthy();
});
