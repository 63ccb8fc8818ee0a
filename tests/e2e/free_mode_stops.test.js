// Free mode (the factory setting) against the strict test central system:
// a charge the central system ends (RemoteStopTransaction, UnlockConnector)
// or refuses (a StartTransaction answered Invalid) is not started again by
// free mode while the EV stays plugged in, whatever its pilot does; an
// unplug and a new plug-in start a new one, and so does a remote start
// with the EV still there. That charge is the remote start's to its end:
// its StopTransaction carries the remote start's idTag, and every id is
// stopped once, also across a dropped link.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  startOnlineStation, calls, statuses, waitForStatus, numberTransactions, contactorLine, chargeNow, heartbeatAfter,
  IDENTITY, CONNECT_MS, STEP_MS,
} = require('./support/central_system');
const { runningClient, waitFor, holdsFor, orderRows } = require('./support/station');

// The window a stopped charge must stay stopped in: a restart came 5.5 s
// after the stop.
const WINDOW_MS = 15000;

test('a charge the central system stops stays stopped until the EV is plugged in again', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  numberTransactions(cs, 900);
  const client = await runningClient(cs, IDENTITY);
  const cases = [
    { reason: 'Remote', stop: (id) => client.call('RemoteStopTransaction', { transactionId: id }), answer: 'Accepted' },
    { reason: 'UnlockCommand', stop: () => client.call('UnlockConnector', { connectorId: 1 }), answer: 'Unlocked' },
  ];
  for (const c of cases) {
    await t.test(c.reason, async () => {
      const starts = calls(cs, 'StartTransaction').length;
      await chargeNow(cs, station, 0);
      const id = cs.transactionIds[1].at(-1);
      await waitFor(() => station.logMatches(new RegExp(`Gun 1 bound transactionId: ${id}$`)).length > 0, STEP_MS,
        'the transaction bound');
      // The gun publishes the bound id at the end of its cycle.
      await waitFor(async () => (await c.stop(id)).status === c.answer, STEP_MS, `${c.reason} accepted`);
      const stop = await waitFor(() => calls(cs, 'StopTransaction').find((m) => m.payload.transactionId === id),
        STEP_MS, 'the StopTransaction');
      assert.equal(stop.payload.reason, c.reason);
      // The EV, left plugged in, goes to 9 V, then asks again at 6 V.
      const stopped = async () => {
        const started = calls(cs, 'StartTransaction').length - starts;
        if (started !== 1) return `${started} StartTransaction`;
        return (await contactorLine(station, 0)) === 0 || 'the contactor closed';
      };
      for (const state of ['B', 'C']) {
        await station.sim(`ev 0 state ${state}`);
        await holdsFor(stopped, WINDOW_MS, `the EV left plugged in, state ${state}`);
      }
      assert.equal(statuses(cs, 1).at(-1), 'Finishing');

      const unplugAt = statuses(cs, 1).length;
      await station.sim('ev 0 unplug');
      await waitForStatus(cs, 1, 'Available', unplugAt);
      await station.sim('ev 0 state B');
      await station.sim('ev 0 plug');
      await waitFor(() => calls(cs, 'StartTransaction').length === starts + 2, STEP_MS, 'a new StartTransaction');
      const stopAt = statuses(cs, 1).length;
      await station.sim('ev 0 unplug');
      await waitForStatus(cs, 1, 'Available', stopAt);
    });
  }
  cs.assertHealthy();
});

test('a StartTransaction answered Invalid, the EV left plugged in: one start and one stop', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  cs.handlers.StartTransaction = () => ({ transactionId: 950, idTagInfo: { status: 'Invalid' } });
  await station.sim('ev 0 plug');
  const stop = await waitFor(() => calls(cs, 'StopTransaction')[0], STEP_MS, 'the StopTransaction');
  assert.equal(stop.payload.reason, 'DeAuthorized');
  await holdsFor(() => {
    const pairs = [calls(cs, 'StartTransaction').length, calls(cs, 'StopTransaction').length];
    return (pairs[0] === 1 && pairs[1] === 1) || `${pairs[0]} StartTransaction, ${pairs[1]} StopTransaction`;
  }, WINDOW_MS, 'the EV left plugged in');
  assert.equal(await contactorLine(station, 0), 0);
  cs.assertHealthy();
});

test('after a remote stop with the EV left plugged in, a remote start charges it again', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  numberTransactions(cs, 970);
  const client = await runningClient(cs, IDENTITY);
  await chargeNow(cs, station, 0);
  const id = cs.transactionIds[1].at(-1);
  await waitFor(() => station.logMatches(new RegExp(`Gun 1 bound transactionId: ${id}$`)).length > 0, STEP_MS,
    'the transaction bound');
  await waitFor(async () => (await client.call('RemoteStopTransaction', { transactionId: id })).status === 'Accepted',
    STEP_MS, 'the remote stop accepted');
  await waitFor(() => calls(cs, 'StopTransaction').find((m) => m.payload.transactionId === id), STEP_MS,
    'the StopTransaction');
  await station.sim('ev 0 state B');
  await waitForStatus(cs, 1, 'Finishing');
  await holdsFor(() => calls(cs, 'StartTransaction').length === 1 || 'a StartTransaction', 5000,
    'free mode held');
  // Refused while the connector's unlock pulse closes the stopped session.
  await waitFor(async () => (await client.call('RemoteStartTransaction', { connectorId: 1, idTag: 'NEXT0001' }))
    .status === 'Accepted', STEP_MS, 'a remote start accepted in Finishing');
  const start = await waitFor(() => calls(cs, 'StartTransaction')[1], STEP_MS, 'the remote start\'s StartTransaction');
  assert.equal(start.payload.idTag, 'NEXT0001');
  await station.sim('ev 0 state C');
  await waitFor(async () => (await contactorLine(station, 0)) === 1, STEP_MS, 'the contactor closes for it');
  cs.assertHealthy();
});

test('a remote start after a remote stop keeps its idTag to its stop, and every id is stopped once', async (t) => {
  const { cs, station } = await startOnlineStation(t);
  numberTransactions(cs, 990);
  const client = await runningClient(cs, IDENTITY);
  const bound = (id) => waitFor(() => station.logMatches(new RegExp(`Gun 1 bound transactionId: ${id}$`)).length > 0,
    STEP_MS, `transaction ${id} bound`);

  await chargeNow(cs, station, 0);
  const first = cs.transactionIds[1].at(-1);
  await bound(first);
  await waitFor(async () => (await client.call('RemoteStopTransaction', { transactionId: first })).status ===
    'Accepted', STEP_MS, 'the remote stop accepted');
  await waitFor(() => calls(cs, 'StopTransaction').find((m) => m.payload.transactionId === first), STEP_MS,
    'the first StopTransaction');
  await station.sim('ev 0 state B');
  await waitForStatus(cs, 1, 'Finishing');
  // Refused while the connector's unlock pulse closes the stopped session.
  await waitFor(async () => (await client.call('RemoteStartTransaction', { connectorId: 1, idTag: 'REMOTE01' }))
    .status === 'Accepted', STEP_MS, 'the remote start accepted');
  const start = await waitFor(() => calls(cs, 'StartTransaction')[1], STEP_MS, 'the remote start\'s StartTransaction');
  assert.equal(start.payload.idTag, 'REMOTE01');
  const second = cs.transactionIds[1].at(-1);
  await bound(second);
  const from = statuses(cs, 1).length;
  await station.sim('ev 0 state C');
  await waitForStatus(cs, 1, 'Charging', from);

  await station.sim('ev 0 unplug');
  const stop = await waitFor(() => calls(cs, 'StopTransaction').find((m) => m.payload.transactionId === second),
    STEP_MS, 'the remote charge\'s StopTransaction');
  assert.equal(stop.payload.idTag, 'REMOTE01', 'the remote charge\'s stop carries its own idTag');
  assert.equal(stop.payload.reason, 'EVDisconnected');
  await waitForStatus(cs, 1, 'Available', from);
  await waitFor(async () => {
    const rows = await orderRows(station.root);
    return rows.length === 2 && rows.every((r) => r.payFlag === 1);
  }, STEP_MS, 'both orders settled');
  assert.equal(station.logMatches(/free mode: gun 1 starts charging at plug-in/).length, 1,
    'free mode started the first charge only');

  // A dropped link: the next log-in reports nothing again.
  cs.handlers.BootNotification = () => ({ status: 'Accepted', currentTime: new Date().toISOString(), interval: 1 });
  const droppedAt = Date.now();
  await cs.close();
  await cs.listen();
  const boot = await waitFor(() => calls(cs, 'BootNotification').find((c) => c.at >= droppedAt), CONNECT_MS,
    'the log-in after the drop');
  await heartbeatAfter(cs, boot.at + 5000, 'the log-in\'s uploads');
  const stops = calls(cs, 'StopTransaction').map((m) => m.payload.transactionId);
  assert.deepEqual(stops, [first, second], 'each id stopped once');
  assert.equal(calls(cs, 'StartTransaction').length, 2);
  cs.assertHealthy();
});
