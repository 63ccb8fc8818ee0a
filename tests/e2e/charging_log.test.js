// What a steady charge writes to the station's log at the default level
// (INFO): its periodic MeterValues are traces, so a minute of charging
// with MeterValueSampleInterval 10 is a handful of lines at most, online
// and with the central system gone.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  CentralSystem, stopAfter, calls, chargeNow, waitForStatus, IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { Station, waitFor, holdsFor } = require('./support/station');

const MINUTE_MS = 60000;

// Watches the log for a minute from now: fails as soon as it holds more
// than `most` new lines; resolves with the lines written.
async function linesInAMinute(station, most, what) {
  const from = station.log.length;
  await holdsFor(() => station.log.length - from <= most
    || `${station.log.length - from} lines:\n${station.log.slice(from).join('\n')}`, MINUTE_MS, what);
  return station.log.slice(from);
}

test('a minute of steady charging writes a few log lines', async (t) => {
  const cs = await CentralSystem.start();
  const station = await Station.start({
    config: {
      NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY,
      MeterValueSampleInterval: 10,
      MeterValuesSampledData: 'Energy.Active.Import.Register',
    },
    simCommands: ['meter 0 max 16'],
    env: { STATION_LOG_LEVEL: '4' },  // the factory LogLevel
  });
  stopAfter(t, station, cs);
  await cs.waitForClient(IDENTITY, CONNECT_MS);
  await waitForStatus(cs, 1, 'Available', 0, CONNECT_MS);

  await chargeNow(cs, station, 0);
  // Steady: the charge's transactionId known and its MeterValues flowing.
  await waitFor(() => calls(cs, 'MeterValues').filter((m) => m.payload.transactionId !== undefined).length >= 2,
    2 * STEP_MS, 'the charge\'s MeterValues');

  await t.test('online: at most 12 lines a minute', async () => {
    const values = calls(cs, 'MeterValues').length;
    const online = await linesInAMinute(station, 12, 'a minute of charging online');
    assert.ok(calls(cs, 'MeterValues').length - values >= 5, 'the MeterValues went on meanwhile');
    assert.deepEqual(online.filter((line) => /\[(ERR|WARN)\]/.test(line)), [], 'nothing wrong');
    cs.assertHealthy();
  });

  await t.test('offline: at most 3 lines a minute', async () => {
    const from = station.log.length;
    await cs.close();
    await station.waitForLog(/Connection (lost|closed by the central system)/, { from, timeoutMs: STEP_MS });
    await linesInAMinute(station, 3, 'a minute of charging offline');
    assert.equal(await station.sim('gpio get 7'), '1', 'still charging');
  });
});
