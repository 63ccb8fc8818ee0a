// One connector's transaction messages in the order they arose, as the
// random hostile back office checks them from what its connections
// carried: a charge's start, its stop, then the next charge's start,
// unless the earlier charge's message then due had failed its attempts on
// that connection.
//
//   const found = connectorOrder({ calls, answersTo, ids, rows, chargeOf }, { attempts, intervalMs });
//
// calls: the station's CALLs ({ conn, id, action, payload, at }) in the
// order they arrived; answersTo(call): the back office's answers to one
// ([{ code, payload, at }]); ids: transactionId -> { start } (the
// StartTransaction that got it); rows: the station's orders (gunNum,
// startTime, endTime, orderNum); chargeOf(payload): the row of a
// StartTransaction's charge. Returns each reorder found, as text.
'use strict';

// The most a message takes on its way between the station and the test,
// either way, also on a loaded machine with a sanitizer build. The test
// times a CALL when it arrives and an answer when it leaves; the station
// the other way round.
const TRANSIT_MS = 1000;

const usable = (a) => a.code === 3 && Number.isInteger(a.payload.transactionId) && a.payload.transactionId !== 0;

// Whether the charge's message due when the station sent the later one
// (seen arriving at `at`) had failed `attempts` times by then, as far as
// the station could have known: `mine` are the charge's StartTransactions
// and StopTransactions that came before on that connection. Its start is
// due until an answer with a usable id reached the station, then its stop.
// An attempt fails at a CALLERROR or at an Accepted start without a usable
// id, or once the retry interval passed unanswered (an answer that came
// later still binds its id).
//
// A CALL seen at c.at left the station in [c.at - TRANSIT_MS, c.at]; an
// answer sent at a.at reached it in [a.at, a.at + TRANSIT_MS]; the later
// message left in [at - TRANSIT_MS, at]. So an answer after
// c.at + interval - 2 * TRANSIT_MS may have been late, and the attempt
// failed unanswered at c.at + interval - TRANSIT_MS at the earliest; a
// CALLERROR or an unusable id failed it at a.at at the earliest; and an
// answer surely reached the station before the later message left only if
// it was sent before at - 2 * TRANSIT_MS.
function attemptsSpent(mine, answersTo, at, { attempts, intervalMs }) {
  const started = mine.some((c) => c.action === 'StartTransaction' &&
    answersTo(c).some((a) => usable(a) && a.at < at - 2 * TRANSIT_MS));
  const failedAt = (c) => {
    const [a] = answersTo(c);
    let failed = Infinity;
    if (!a || a.at > c.at + intervalMs - 2 * TRANSIT_MS) failed = c.at + intervalMs - TRANSIT_MS;
    if (a && (a.code === 4 ||
        (c.action === 'StartTransaction' && !usable(a) && a.payload.idTagInfo?.status === 'Accepted'))) {
      failed = Math.min(failed, a.at);
    }
    return failed;
  };
  return mine.filter((c) => c.action === (started ? 'StopTransaction' : 'StartTransaction') && failedAt(c) <= at)
    .length >= attempts;
}

function connectorOrder({ calls, answersTo, ids, rows, chargeOf }, { attempts, intervalMs }) {
  const found = [];
  for (const gun of [...new Set(rows.map((r) => r.gunNum))].sort((a, b) => a - b)) {
    const charges = rows.filter((r) => r.gunNum === gun).sort((a, b) => (a.startTime < b.startTime ? -1 : 1));
    const place = new Map(charges.map((r, i) => [r, i]));
    const seen = [];  // [event, call]: event 2i start, 2i + 1 stop of charge i
    const got = new Set();
    for (const call of calls) {
      let row;
      let event;
      if (call.action === 'StartTransaction' && call.payload.connectorId === gun) {
        row = chargeOf(call.payload);
        event = 0;
      } else if (call.action === 'StopTransaction' && ids.has(call.payload.transactionId)) {
        row = chargeOf(ids.get(call.payload.transactionId).start.payload);
        if (!row || row.gunNum !== gun || row.orderNum !== call.payload.transactionId) continue;  // an extra id's close
        event = 1;
      } else {
        continue;
      }
      if (!row) continue;
      const e = 2 * place.get(row) + event;
      if (got.has(e)) continue;
      got.add(e);
      seen.push([e, call]);
    }
    // The earlier charge's transaction messages on the later message's
    // connection, before it.
    const mine = (row, conn, at) => calls.filter((c) => c.conn === conn && c.at < at && (c.action === 'StartTransaction'
      ? chargeOf(c.payload) === row
      : c.action === 'StopTransaction' && c.payload.transactionId === row.orderNum && c.payload.timestamp === row.endTime));
    for (let i = 1; i < seen.length; i++) {
      const [, later] = seen[i - 1];
      const row = charges[Math.floor(seen[i][0] / 2)];
      if (seen[i][0] < seen[i - 1][0] &&
          !attemptsSpent(mine(row, later.conn, later.at), answersTo, later.at, { attempts, intervalMs })) {
        const name = ([e, c]) => `${e % 2 ? 'stop' : 'start'} of charge ${Math.floor(e / 2)} (${c.action} ${c.id}, conn ${c.conn})`;
        found.push(`connector ${gun}: ${name(seen[i])} came after ${name(seen[i - 1])}`);
      }
    }
  }
  return found;
}

module.exports = { connectorOrder, TRANSIT_MS };
