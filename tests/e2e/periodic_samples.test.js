// A remote start with MeterValueSampleInterval 10 against the strict
// central system: the transaction's MeterValues come every 10 s from its
// StartTransaction on, whatever the connector's status: the first while
// the gun still prepares its offer (Preparing), before the first Charging,
// then in SuspendedEV and Charging; none after the stop.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startOnlineStation, numberTransactions, waitForStatus, statuses, STEP_MS } = require('./support/central_system');
const { waitFor, holdsFor } = require('./support/station');

const INTERVAL_S = 10;

test('a transaction is sampled every interval from its StartTransaction, in any status', async (t) => {
  const { cs, station } = await startOnlineStation(t, { config: { MeterValueSampleInterval: INTERVAL_S } });
  numberTransactions(cs, 700);
  const client = await cs.waitForClient('CP1');
  // When each message arrived, and connector 1's last status then.
  const seen = [];
  const status = () => statuses(cs, 1).at(-1);
  cs.handlers.StartTransaction = ((start) => (params) => {
    seen.push({ action: 'StartTransaction', at: Date.now(), status: status() });
    return start(params);
  })(cs.handlers.StartTransaction);
  cs.handlers.MeterValues = (params) => {
    seen.push({ action: 'MeterValues', at: Date.now(), status: status(), params });
    return {};
  };

  const from = statuses(cs, 1).length;
  assert.deepEqual(await client.call('RemoteStartTransaction', { connectorId: 1, idTag: 'TAG7' }),
    { status: 'Accepted' });
  await waitForStatus(cs, 1, 'Preparing', from);
  await station.sim('ev 0 plug');
  const start = await waitFor(() => seen.find((s) => s.action === 'StartTransaction'), STEP_MS, 'StartTransaction');
  // The EV stays in state B until two samples have come: the gun prepares
  // its offer, offers it, and reports SuspendedEV.
  const samples = () => seen.filter((s) => s.action === 'MeterValues');
  await waitFor(() => samples().length >= 3, 3 * INTERVAL_S * 1000, 'three MeterValues');
  await station.sim('ev 0 state C');
  await waitForStatus(cs, 1, 'Charging', from, STEP_MS);
  await waitFor(() => samples().length >= 5, 3 * INTERVAL_S * 1000, 'five MeterValues');
  await station.sim('ev 0 state B');
  await station.sim('ev 0 unplug');
  await waitFor(() => cs.stationCalls().some((c) => c.action === 'StopTransaction'), STEP_MS, 'StopTransaction');
  const stopAt = Date.now();
  // An interval and more with no sample of the ended transaction.
  await holdsFor(() => samples().every((s) => s.at <= stopAt + 500) || 'a MeterValues came',
    INTERVAL_S * 1000 + 2000, 'nothing after the stop');

  const list = samples();
  t.diagnostic(list.map((s) => `${s.at - start.at} ms ${s.status}`).join(', '));
  for (const s of list) assert.equal(s.params.transactionId, 700, 'each carries the transaction');
  assert.ok(list[0].at - start.at < 2000, `the start sample ${list[0].at - start.at} ms after StartTransaction`);
  const periodic = list.filter((s) => s.at < stopAt);
  for (let i = 1; i < periodic.length; i++) {
    const gap = periodic[i].at - periodic[i - 1].at;
    assert.ok(Math.abs(gap - INTERVAL_S * 1000) <= 2000, `sample ${i} came ${gap} ms after the one before`);
  }
  assert.equal(list[1].status, 'Preparing', 'the first periodic sample while the gun prepares its offer');
  const firstCharging = cs.stationCalls().findIndex((c) => c.action === 'StatusNotification' &&
    c.payload.connectorId === 1 && c.payload.status === 'Charging');
  const firstSample = cs.stationCalls().findIndex((c) => c.action === 'MeterValues');
  assert.ok(firstSample >= 0 && firstSample < firstCharging, 'the first sample before the first Charging');
  assert.ok(periodic.some((s) => s.status === 'SuspendedEV'), 'sampled in SuspendedEV');
  assert.ok(periodic.some((s) => s.status === 'Charging'), 'sampled in Charging');
  assert.equal(list.filter((s) => s.at > stopAt + 500).length, 0, 'nothing after the stop');
  cs.assertHealthy();
});
