// An EV that draws less than it may, and later more: one gun charging, its
// EV held to 6 A (`meter 0 max 6`) until the offer has settled 1 A above
// that draw, then allowed its full 32 A. The offer follows it up again,
// by 2 A a window, past 12 A within 90 s.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startOnlineStation, chargeNow, contactorLine } = require('./support/central_system');
const { waitFor, holdsFor, pilotAmps } = require('./support/station');

test('an EV whose draw settled low and then rises is offered more again', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  await station.sim('meter 0 max 6');
  await chargeNow(cs, station, 0);
  // 6.1 A, a window's climb, five steady windows, a probe, then 0.5 A a
  // window down to 7 A (about 15 windows of 15 s), where the next window
  // holds it.
  const down = await station.waitForLog(/\[DynamicLoad\] gun=1 .* pwm=7\.0A .* state=2 /, { timeoutMs: 25 * 15000 });
  // The pilot carries it, and holds it for the next window.
  await waitFor(() => pilotAmps(station, 0) < 7.3, 5000, () => `the pilot at 7 A (now ${pilotAmps(station, 0)} A)`);
  const held = () => pilotAmps(station, 0) >= 6.5 && pilotAmps(station, 0) <= 7.5;
  await holdsFor(() => held() || `the offer moved to ${pilotAmps(station, 0)} A`, 16000, 'the settled offer held');
  const settled = pilotAmps(station, 0);
  t.diagnostic(`held at ${settled} A after: ${down.line}`);
  assert.ok(settled >= 6.5 && settled <= 7.5, `the offer settled at ${settled} A`);

  await station.sim('meter 0 max 32');
  const asked = Date.now();
  await waitFor(() => pilotAmps(station, 0) > 12, 90000,
    () => `an offer above 12 A within 90 s (now ${pilotAmps(station, 0)} A)`);
  t.diagnostic(`above 12 A ${Date.now() - asked} ms after the EV asked for more`);
  assert.equal(await contactorLine(station, 0), 1, 'the charge goes on');
  cs.assertHealthy();
});
