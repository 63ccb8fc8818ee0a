// The OCPP configuration keys against the strict test central system:
// GetConfiguration of every key and of named ones, ChangeConfiguration of
// every kind of key, a new Heartbeat interval taken at the next Heartbeat,
// and a new central-system URL that reboots the station onto it, with the
// changed values kept across the restart.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CentralSystem } = require('./support/central_system');
const { Station, waitFor, runningClient } = require('./support/station');

const IDENTITY = 'CP1';
const CONNECT_MS = 60000;

// The read-only keys, as OCPP 1.6 has them.
const READ_ONLY = [
  'ChargeProfileMaxStackLevel', 'ChargingScheduleAllowedChargingRateUnit',
  'ChargingScheduleMaxPeriods', 'ConnectorPhaseRotationMaxLength', 'GetConfigurationMaxKeys',
  'LocalAuthListMaxLength', 'MeterValuesAlignedDataMaxLength', 'MeterValuesSampledDataMaxLength',
  'NumberOfConnectors', 'ReserveConnectorZeroSupported', 'SendLocalListMaxLength',
  'StopTxnAlignedDataMaxLength', 'StopTxnSampledDataMaxLength', 'SupportedFeatureProfiles',
  'SupportedFeatureProfilesMaxLength', 'SupportedFileTransferProtocols',
];


async function value(client, key) {
  const answer = await client.call('GetConfiguration', { key: [key] });
  return answer.configurationKey[0].value;
}

test('the OCPP configuration keys', async (t) => {
  const cs = await CentralSystem.start();
  const next = await CentralSystem.start();
  const station = await Station.start({
    config: { NetType: 1, OcppURL: `ws://127.0.0.1:${cs.port}/ocpp/`, ChargeId: IDENTITY },
  });
  t.after(async () => {
    await station.stop();
    await cs.close();
    await next.close();
  });
  const client = await runningClient(cs, IDENTITY, CONNECT_MS);

  await t.test('GetConfiguration lists every key, or the named ones and the unknown', async () => {
    const all = await client.call('GetConfiguration', {});
    assert.equal(all.configurationKey.length, 53);
    assert.deepEqual(all.configurationKey[0], {
      key: 'Cst_BackendUrl', value: `ws://127.0.0.1:${cs.port}/ocpp/`, readonly: false,
    });
    assert.equal(all.configurationKey[52].key, 'OcppFreeModeEnabled');
    assert.deepEqual(all.configurationKey.filter((k) => k.readonly).map((k) => k.key).sort(), [...READ_ONLY].sort());
    assert.deepEqual(all.unknownKey, []);

    const named = await client.call('GetConfiguration', { key: ['HeartbeatInterval', 'Foo'] });
    assert.deepEqual(named, {
      configurationKey: [{ key: 'HeartbeatInterval', value: '300', readonly: false }], // as the log-in answer set it
      unknownKey: ['Foo'],
    });
    cs.assertHealthy();
  });

  await t.test('ChangeConfiguration of every kind of key', async () => {
    const cases = [
      ['MeterValueSampleInterval', '60', 'Accepted', '60'],
      ['MeterValueSampleInterval', '7201', 'Rejected', '60'],
      ['MeterValueSampleInterval', '-1', 'Rejected', '60'],
      ['MeterValueSampleInterval', '10 ', 'Rejected', '60'],
      ['MeterValueSampleInterval', 'abc', 'Rejected', '60'],
      ['LocalPreAuthorize', ' TRUE ', 'Accepted', 'true'],
      ['LocalPreAuthorize', 'yes', 'Rejected', 'true'],
      ['MeterValuesAlignedData', 'Voltage, Temperature', 'Accepted', 'Voltage, Temperature'],
      ['MeterValuesAlignedData', 'Voltage,,Temperature', 'Rejected', 'Voltage, Temperature'],
      ['MeterValuesSampledData', '   ', 'Accepted', ''],
      ['QRcodeID1', 'A&amp;B', 'Accepted', 'A&B'],
      ['PredefinedCardID', 'C'.repeat(20), 'Accepted', 'C'.repeat(20)],
      ['PredefinedCardID', 'D'.repeat(500), 'Rejected', 'C'.repeat(20)], // never cut
      ['Cst_ChargeBoxId', 'CP 1/x', 'Rejected', IDENTITY],
      ['Cst_BackendUrl', 'http://127.0.0.1/ocpp/', 'Rejected', `ws://127.0.0.1:${cs.port}/ocpp/`],
      ['NumberOfConnectors', '2', 'Rejected', '2'],
      // read-write in OCPP 1.6, but set at the station only
      ['MinimumStatusDuration', '10', 'Rejected', '0'],
      ['StopTransactionOnEVSideDisconnect', 'false', 'Rejected', 'true'],
      ['NoSuchKey', '1', 'NotSupported', null],
    ];
    for (const [key, newValue, status, readBack] of cases) {
      assert.deepEqual(await client.call('ChangeConfiguration', { key, value: newValue }), { status },
        `${key} = '${newValue}'`);
      if (readBack !== null) assert.equal(await value(client, key), readBack, `${key} after '${newValue}'`);
    }
    cs.assertHealthy();
  });

  await t.test('a new HeartbeatInterval takes effect at the next Heartbeat', async () => {
    const heartbeats = () => cs.stationCalls().filter((c) => c.action === 'Heartbeat');
    const before = heartbeats().length;
    assert.deepEqual(await client.call('ChangeConfiguration', { key: 'HeartbeatInterval', value: '2' }),
      { status: 'Accepted' });
    await waitFor(() => heartbeats().length >= before + 3, 15000, 'Heartbeats on the new interval');
    const [a, b] = heartbeats().slice(-2);
    assert.ok(b.at - a.at >= 1500 && b.at - a.at <= 3500, `Heartbeats ${b.at - a.at} ms apart`);
  });

  await t.test('a new central-system URL reboots the station onto it, keeping the changed values', async () => {
    const url = `ws://127.0.0.1:${next.port}/ocpp2`;
    assert.deepEqual(await client.call('ChangeConfiguration', { key: 'Cst_BackendUrl', value: url }),
      { status: 'Accepted' });
    const exited = await waitFor(() => station.process.exited, 10000, 'the reboot');
    assert.equal(exited.code, 99);
    assert.ok(station.log.some((line) => /OcppURL changed, rebooting system!/.test(line)));
    assert.ok(station.log.some((line) => /\[NOTICE\].*Cst_BackendUrl changed from .* to .*ocpp2\//.test(line)));
    const commands = fs.readFileSync(path.join(station.root, 'var', 'log', 'commands.log'), 'utf8');
    assert.match(commands, /^reboot$/m);

    station.startStation();
    const moved = await runningClient(next, IDENTITY, CONNECT_MS);
    assert.equal(next.handshakes.at(-1).url, `/ocpp2/${IDENTITY}`);
    assert.equal(await value(moved, 'Cst_BackendUrl'), `${url}/`);
    assert.equal(await value(moved, 'MeterValueSampleInterval'), '60');
    assert.equal(await value(moved, 'LocalPreAuthorize'), 'true');
    assert.equal(await value(moved, 'QRcodeID1'), 'A&B');
    cs.assertHealthy();
    next.assertHealthy();
  });
});
