// The record pages of the display's admin menu on a running station with
// the simulated display: 25 orders paged forward and back, the fault
// records paged, 60 bound cards all reachable and one of them unbound, and
// the export key answered with a notice (the SD-card export is not built
// yet: it says it failed).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Station, orderStep, bindCard } = require('./support/station');
const { Display } = require('./support/display');

// Type-3 VPs as the display receives them (the station's VP + 0x1000).
const VP = {
  adminPassword: '6000', pageNumber: '6030',
  pages: '1300', currentPage: '1310', cardPages: '1320', cardCurrentPage: '1330', cardPrompt: '1340',
  notice: '2080',
};
const KEY = {
  faults: 8, orders: 9, cards: 0x34, faultsPrev: 0x35, faultsNext: 0x36, export: 0x42,
  ordersPrev: 0x43, ordersNext: 0x44, cardsPrev: 0x46, cardsNext: 0x47, unbindRow0: 0x60, unbindConfirm: 0x6a,
  back: 5,
};
const hex = (n) => n.toString(16).toUpperCase().padStart(4, '0');
const orderVar = (row, column) => hex(0x1400 + 0x40 * row + column);
const faultVar = (row, column) => hex(0x5000 + 0x40 * row + column);
const cardVar = (row, column) => hex(0x16a0 + 0x40 * row + column);
const two = (n) => String(n).padStart(2, '0');

function sql(root, file, text) {
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(root, 'var', 'ocpp_data', file), text]);
}

async function seed(station) {
  // The order store makes its table with the first order; the others follow in one go.
  const order = (n) => ({ gunNum: 1, cardId: `CARD00${two(n)}`, startTime: `2024-05-${two(n)}T12:34:56.789Z`,
    endTime: `2024-05-${two(n)}T13:00:00.000Z`, meterStartValue: 1000, chargeWatt: n * 1000 + 5, stopReason: n % 11 });
  await orderStep(station.root, 1, { gunNum: 1, cardId: 'CARD0001', startTime: order(1).startTime, meterStartValue: 1000 });
  await orderStep(station.root, 3, { ...order(1), meterEndValue: 1001 });
  const orders = Array.from({ length: 24 }, (_, i) => {
    const o = order(i + 2);
    return 'INSERT INTO Order_Table (gunNum, cardId, startTime, endTime, meterStartValue, chargeWatt, stopReason) ' +
      `VALUES (1, '${o.cardId}', '${o.startTime}', '${o.endTime}', 1000, ${o.chargeWatt}, ${o.stopReason});`;
  });
  sql(station.root, 'Orders.db', `BEGIN; ${orders.join(' ')} COMMIT;`);
  // Fault records as the fault scan stores them, 20 of them.
  const faults = Array.from({ length: 20 }, (_, i) =>
    `INSERT INTO Error_Record_Table VALUES (1, '2024-06-01T08:00:${two(i)}.000Z', 1, '${i % 2 ? 'CP error' : 'PP error'}');`);
  sql(station.root, 'error_record.db',
    'CREATE TABLE IF NOT EXISTS Error_Record_Table (gunNum INTEGER, startTime TEXT, errorCode INTEGER, ' +
    `errorDescription TEXT); BEGIN; ${faults.join(' ')} COMMIT;`);
  // 60 bound cards: the store binds at most 50, a file may hold more.
  await bindCard(station.root, 'B0000001');
  const cards = Array.from({ length: 59 }, (_, i) =>
    `INSERT INTO offline_user_tags (idTag, status) VALUES ('B${String(i + 2).padStart(7, '0')}', 'Accepted');`);
  sql(station.root, 'offline_user_tags.db', `BEGIN; ${cards.join(' ')} COMMIT;`);
}

test('the record pages of the admin menu', async (t) => {
  const station = await Station.start({ prepare: seed });
  t.after(() => station.stop());
  const display = new Display(station);
  // Waits until every variable holds its value (a page leaves one frame every 10 ms).
  const shows = async (wanted) => {
    for (const [vp, value] of Object.entries(wanted)) await display.waitForVar(vp, (v) => v === value, 10000);
  };
  await display.waitForPage(1);
  await display.text(VP.adminPassword, '590318');
  await display.waitForPage(11);

  await t.test('25 orders paged forward to the last page and back', async () => {
    await display.key(KEY.orders);
    await display.waitForPage(12);
    await shows({ [VP.pages]: '4', [VP.currentPage]: '1', [orderVar(0, 20)]: '****0025',
      [orderVar(0, 28)]: '2024-05-25 12:34', [orderVar(0, 44)]: '25.005', [orderVar(0, 48)]: 'Local',
      [orderVar(7, 28)]: '2024-05-18 12:34' });
    for (const [page, newest] of [[2, 17], [3, 9], [4, 1]]) {
      await display.key(KEY.ordersNext);
      await shows({ [VP.currentPage]: String(page), [orderVar(0, 28)]: `2024-05-${two(newest)} 12:34` });
    }
    // Page 4 holds the oldest order alone.
    await shows({ [orderVar(1, 28)]: '', [orderVar(7, 0)]: '', [orderVar(0, 48)]: 'EVDisconnected' });
    await display.key(KEY.ordersNext);  // stays on the last page
    for (const [page, newest] of [[3, 9], [2, 17], [1, 25]]) {
      await display.key(KEY.ordersPrev);
      await shows({ [VP.currentPage]: String(page), [orderVar(0, 28)]: `2024-05-${two(newest)} 12:34` });
    }
    await display.text(VP.pageNumber, '3');
    await shows({ [VP.currentPage]: '3', [orderVar(0, 28)]: '2024-05-09 12:34' });
    await display.key(KEY.back);
    await display.waitForPage(11);
  });

  await t.test('the fault records paged', async () => {
    await display.key(KEY.faults);
    await display.waitForPage(13);
    await shows({ [VP.pages]: '3', [VP.currentPage]: '1', [faultVar(0, 0)]: '1', [faultVar(0, 38)]: 'Err. CP',
      [faultVar(1, 38)]: 'Err. PP', [faultVar(0, 22)]: 'EVCommunicationError', [faultVar(0, 12)]: '2024-06-01 08:00' });
    await display.key(KEY.faultsNext);
    await display.key(KEY.faultsNext);
    await shows({ [VP.currentPage]: '3', [faultVar(0, 0)]: '17', [faultVar(3, 0)]: '20', [faultVar(4, 0)]: '' });
    await display.key(KEY.faultsPrev);
    await shows({ [VP.currentPage]: '2', [faultVar(0, 0)]: '9' });
  });

  await t.test('the export key says on the display that it failed', async () => {
    await display.key(KEY.export);
    await display.waitForPage(9);
    await shows({ [VP.notice]: "Echec de l'export" });
    await station.waitForLog(/ORDER EXPORT fail|ERROR RECORD EXPORT fail/);
    await display.key(KEY.back);
    await display.waitForPage(11);
  });

  await t.test('60 bound cards all reachable, one unbound', async () => {
    await display.key(KEY.cards);
    await display.waitForPage(23);
    await shows({ [VP.cardPages]: '6', [VP.cardCurrentPage]: '1', [cardVar(0, 0)]: '01', [cardVar(0, 4)]: '****0001',
      [cardVar(0, 0x14)]: 'Accepted' });
    for (let page = 2; page <= 6; page++) {
      await display.key(KEY.cardsNext);
      await shows({ [VP.cardCurrentPage]: String(page), [cardVar(0, 0)]: two(page * 10 - 9),
        [cardVar(9, 0)]: two(page * 10) });
    }
    await shows({ [cardVar(9, 4)]: '****0060' });
    await display.key(KEY.unbindRow0 + 4);
    await shows({ [VP.cardPrompt]: 'Supprimer la carte 55 (****0055) ?' });
    await display.key(KEY.unbindConfirm);
    await shows({ [VP.cardPrompt]: 'Carte 55 supprimee', [cardVar(4, 4)]: '****0056', [cardVar(9, 0)]: '' });
    const left = execFileSync('sqlite3', [path.join(station.root, 'var', 'ocpp_data', 'offline_user_tags.db'),
      "SELECT COUNT(*), SUM(idTag = 'B0000055') FROM offline_user_tags"]).toString().trim();
    assert.equal(left, '59|0');
    await display.key(KEY.cardsPrev);
    await shows({ [VP.cardCurrentPage]: '5', [cardVar(0, 0)]: '41', [VP.cardPrompt]: '' });
  });

  await t.test('no card id in the clear on the display or in the output', async () => {
    const shown = Object.values(display.vars).filter((v) => typeof v === 'string');
    assert.deepEqual(shown.filter((v) => /CARD00\d\d|B00000\d\d/.test(v)), []);
    const output = [...station.log, ...station.process.lines.stdout];
    assert.deepEqual(output.filter((line) => /CARD00\d\d|B00000\d\d/.test(line)), []);
  });
});
