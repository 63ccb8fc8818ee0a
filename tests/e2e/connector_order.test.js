// The random hostile back office's check that one connector's transaction
// messages come in the order they arose (support/connector_order.js), on
// made-up connections, no station: connector 1 with an earlier charge (0)
// and a later one (1), retry interval 10 s, 2 attempts. The later charge's
// start may come once the earlier charge's message then due has failed
// twice by the station's clock, which differs from the test's by a
// message's way; a start sooner than that is a reorder.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { connectorOrder, TRANSIT_MS } = require('./support/connector_order');

const INTERVAL_MS = 10000;
const OPTIONS = { attempts: 2, intervalMs: INTERVAL_MS };
const CHARGES = [
  { gunNum: 1, startTime: '2026-05-01T21:05:00.000Z', endTime: '2026-05-01T21:06:30.000Z', orderNum: 1008 },
  { gunNum: 1, startTime: '2026-05-01T21:07:00.000Z', endTime: '2026-05-01T21:08:00.000Z', orderNum: 1009 },
];

// A message of the station: what, of which charge, on which connection,
// when it arrived, and the back office's answer (none: unanswered).
const start = (charge, conn, at, answer) => ({ action: 'StartTransaction', charge, conn, at, answer });
const stop = (charge, conn, at, answer) => ({ action: 'StopTransaction', charge, conn, at, answer });
const id = (at, transactionId) => ({ at, code: 3, payload: { transactionId, idTagInfo: { status: 'Accepted' } } });
const error = (at) => ({ at, code: 4, payload: {} });
const stopped = (at) => ({ at, code: 3, payload: { idTagInfo: { status: 'Accepted' } } });

function check(messages, options = OPTIONS) {
  const calls = messages.map((m, i) => {
    const row = CHARGES[m.charge];
    const payload = m.action === 'StartTransaction'
      ? { connectorId: row.gunNum, idTag: 'FREE', meterStart: 0, timestamp: row.startTime }
      : { transactionId: row.orderNum, idTag: 'FREE', meterStop: 10, timestamp: row.endTime };
    return { conn: m.conn, id: `m${i}`, action: m.action, payload, at: m.at, answers: m.answer ? [m.answer] : [] };
  });
  const ids = new Map();
  for (const c of calls.filter((x) => x.action === 'StartTransaction')) {
    for (const a of c.answers.filter((x) => x.payload.transactionId)) ids.set(a.payload.transactionId, { start: c });
  }
  const chargeOf = (p) => CHARGES.find((r) => r.gunNum === p.connectorId && r.startTime === p.timestamp);
  return connectorOrder({ calls, answersTo: (c) => c.answers, ids, rows: CHARGES, chargeOf }, options);
}

// The earlier charge's two starts on connection 0, the second sent once the
// first failed; the retry interval of the second ends at END by the test's
// clock.
const SECOND = 10040;
const END = SECOND + INTERVAL_MS;
// The first unanswered, the second answered with `second` (null: never),
// then the later charge's start at `laterAt`, then the earlier charge
// reported on the next connection.
const spent = (second, laterAt) => [
  start(0, 0, 0), start(0, 0, SECOND, second), start(1, 0, laterAt, id(laterAt + 50, 1009)),
  ...(second ? [] : [start(0, 1, 60000, id(60050, 1008))]), stop(0, 1, 61000, stopped(61050)),
];

const AROUND_END = [[-10, '10 ms before'], [0, 'as'], [10, '10 ms after']];
const CASES = [
  // Allowed: the earlier charge's attempts were spent, as far as the
  // station could tell.
  ...[[null, 'both starts unanswered'], [id(END + 3000, 1008), 'the second start answered late with an id']]
    .flatMap(([second, what]) => AROUND_END.map(([offset, when]) =>
      [`${what}, the later start ${when} the interval ends`, spent(second, END + offset), false])),
  ['the second start answered with an id so close to the interval\'s end that it may have been late', spent(id(END - 1500, 1008), END), false],
  ['both starts answered with a CALLERROR, the later start right after the second answer',
    [start(0, 0, 0, error(100)), start(0, 0, 10100, error(10150)), start(1, 0, 10160),
      start(0, 1, 60000, id(60050, 1008)), stop(0, 1, 61000, stopped(61050))], false],
  ['both starts answered Accepted with transactionId 0, the later start right after the second answer',
    [start(0, 0, 0, id(100, 0)), start(0, 0, 10100, id(10150, 0)), start(1, 0, 10160),
      start(0, 1, 60000, id(60050, 1008)), stop(0, 1, 61000, stopped(61050))], false],
  // Reorders.
  ['both starts unanswered, the later start seconds before the interval ends', spent(null, END - 3 * TRANSIT_MS), true],
  ['the second start answered with a CALLERROR after the later start came',
    [start(0, 0, 0, error(100)), start(0, 0, 10100, error(10150)), start(1, 0, 10120),
      start(0, 1, 60000, id(60050, 1008)), stop(0, 1, 61000, stopped(61050))], true],
  ['the start answered at once with an id, the later start before the earlier charge\'s stop',
    [start(0, 0, 0, id(50, 1008)), start(1, 0, 30000), stop(0, 0, 40000, stopped(40050))], true],
  ['a late answer bound the earlier charge\'s id seconds before the later start, its stop not yet sent',
    [start(0, 0, 0), start(0, 0, SECOND, id(END + 1000, 1008)), start(1, 0, END + 4000), stop(0, 1, 61000, stopped(61050))], true],
];

for (const [name, messages, reorder] of CASES) {
  test(`connector order: ${name}: ${reorder ? 'a finding' : 'none'}`, () => {
    const found = check(messages);
    // Each case has the earlier charge reported after the later start: a
    // reorder but for the attempts spent.
    assert.strictEqual(check(messages, { ...OPTIONS, attempts: 3 }).length, 1);
    if (reorder) {
      assert.strictEqual(found.length, 1, JSON.stringify(found));
      assert.match(found[0], /^connector 1: (start|stop) of charge 0 .* came after start of charge 1 /);
    } else {
      assert.deepStrictEqual(found, []);
    }
  });
}
