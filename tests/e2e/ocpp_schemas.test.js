// Every message the station builds, checked against the official OCPP 1.6
// JSON schemas with the validator that ocpp-rpc's strict mode uses.
//
// The samples come from build/ocpp-samples (or the program named by
// OCPP_SAMPLES_BIN): one JSON object per line, see tests/e2e/ocpp_samples.cpp.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const standardValidators = require('ocpp-rpc/lib/standard-validators');

const validator = standardValidators.find((v) => v.subprotocol === 'ocpp1.6');
const samplesBin =
  process.env.OCPP_SAMPLES_BIN || path.join(__dirname, '..', '..', 'build', 'ocpp-samples');

const ID_SHAPE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const TIMESTAMP_SHAPE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;

const STATION_CALLS = [
  'Authorize', 'BootNotification', 'DataTransfer', 'DiagnosticsStatusNotification',
  'FirmwareStatusNotification', 'Heartbeat', 'MeterValues', 'StartTransaction',
  'StatusNotification', 'StopTransaction',
];
const ANSWERED_CALLS = [
  'CancelReservation', 'ChangeAvailability', 'ChangeConfiguration', 'ClearCache',
  'ClearChargingProfile', 'DataTransfer', 'GetCompositeSchedule', 'GetConfiguration',
  'GetDiagnostics', 'GetLocalListVersion', 'RemoteStartTransaction', 'RemoteStopTransaction',
  'ReserveNow', 'Reset', 'SendLocalList', 'SetChargingProfile', 'TriggerMessage',
  'UnlockConnector', 'UpdateFirmware',
];

function loadSamples() {
  const out = execFileSync(samplesBin, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  // StopTransaction's "timer" lines end in a carriage return; they are not samples.
  return out
    .split(/[\r\n]+/)
    .filter((line) => line.startsWith('{'))
    .map((line) => {
      const sample = JSON.parse(line);
      sample.message = JSON.parse(sample.frame); // the frame text must be JSON as printed
      return sample;
    });
}

const samples = loadSamples();
const ofKind = (kind) => samples.filter((s) => s.kind === kind);

// Runs check on every sample and fails once, listing every sample that failed.
function checkAll(list, check) {
  const failures = [];
  for (const sample of list) {
    try {
      check(sample);
    } catch (error) {
      failures.push(`${sample.frame}\n    ${error.message}`);
    }
  }
  assert.deepEqual(failures, [], `${failures.length} of ${list.length} samples failed`);
}

function timestampsIn(value, found = []) {
  if (Array.isArray(value)) {
    value.forEach((item) => timestampsIn(item, found));
  } else if (value && typeof value === 'object') {
    for (const [key, item] of Object.entries(value)) {
      if (key === 'timestamp') found.push(item);
      timestampsIn(item, found);
    }
  }
  return found;
}

test('the sample program covers every builder and every answered CALL', () => {
  const calls = new Set(ofKind('call').map((s) => s.action));
  assert.deepEqual([...calls].sort(), STATION_CALLS);
  const answered = new Set(ofKind('response').map((s) => s.action));
  assert.deepEqual([...answered].sort(), ANSWERED_CALLS);
  assert.ok(ofKind('error').length > 0);
});

test('every CALL is a well-formed frame whose payload passes its request schema', () => {
  checkAll(ofKind('call'), (sample) => {
    const [code, id, action, payload, ...rest] = sample.message;
    assert.equal(code, 2);
    assert.match(id, ID_SHAPE);
    assert.equal(id.at(-1), sample.gun.toString(16), 'the id ends in the gun digit');
    assert.equal(action, sample.action);
    assert.deepEqual(rest, []);
    validator.validate(`urn:${action}.req`, payload);
  });
});

test('every timestamp has the station format', () => {
  checkAll(ofKind('call'), (sample) => {
    for (const timestamp of timestampsIn(sample.message[3])) {
      assert.match(timestamp, TIMESTAMP_SHAPE);
    }
  });
  const stamped = ofKind('call').filter((s) => timestampsIn(s.message[3]).length > 0);
  assert.ok(stamped.length > 0);
});

test('every answer passes the response schema of the CALL it answers', () => {
  checkAll(ofKind('response'), (sample) => {
    const [code, id, payload, ...rest] = sample.message;
    assert.equal(code, 3);
    assert.equal(typeof id, 'string');
    assert.deepEqual(rest, []);
    validator.validate(`urn:${sample.action}.conf`, payload);
  });
});

test('a CALLERROR is the five-element OCPP-J array', () => {
  checkAll(ofKind('error'), (sample) => {
    const [, id] = sample.message;
    assert.deepEqual(sample.message, [4, id, 'NotImplemented', '', {}]);
    assert.equal(sample.frame, `[4,${JSON.stringify(id)},"NotImplemented","",{}]`);
  });
});

test('the strict validator refuses what the schemas forbid', () => {
  const status = ofKind('call').find((s) => s.action === 'StatusNotification');
  const payload = { ...status.message[3], status: 'available' };
  assert.throws(() => validator.validate('urn:StatusNotification.req', payload), /status/);
  assert.throws(() => validator.validate('urn:Heartbeat.req', { extra: 1 }));
  // An UpdateFirmware answer carries no status.
  assert.throws(() => validator.validate('urn:UpdateFirmware.conf', { status: 'Accepted' }));
});
