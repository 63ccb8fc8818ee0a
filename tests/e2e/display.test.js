// The touch display of a running station with the simulated display on
// its serial port: the home page and its texts, keys through the link, a
// card on the reader, and the connection state that the web console shows.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Station, waitFor } = require('./support/station');
const { Display } = require('./support/display');
const { webPort, ConsoleSocket, DEFAULT_PASSWORDS } = require('./support/console');

test('the display of an idle station', async (t) => {
  // Only the cards bound at the station start a charge (type 4): the test
  // card is not bound, so the reader shows the refusal notice.
  const station = await Station.start({ config: { AuthenticationType: 4 } });
  t.after(() => station.stop());
  const display = new Display(station);

  await t.test('home page with the station texts, rewritten about every 1.2 s', async () => {
    await display.waitForPage(1);
    assert.equal(await display.waitForVar('2050', (v) => v === 'HORS LIGNE'), 'HORS LIGNE');
    // ChargeId, the last of the list, marks the whole list written.
    assert.equal(await display.waitForVar('26B0', (v) => v === 'ACTSRU-VANTIS'), 'ACTSRU-VANTIS');
    assert.equal(display.vars['2000'], '1', 'PileNum1');
    assert.equal(display.vars['2020'], 'Disponible');
    assert.match(display.vars['2500'], /^\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}$/);
    // The coprocessor's cabinet temperature, once its registers have been read.
    await display.waitForVar('27D0', (v) => v === 'T:25.00\u00a1\u00e6 ');
    // Written again with the next periodic write.
    await station.sim('display show');
    await display.waitForVar('2050', (v) => v === 'HORS LIGNE', 3000);
  });

  await t.test('a key split across two reads is taken once', async () => {
    const from = station.log.length;
    await display.key(25, { split: true });
    await display.waitForPage(4);
    await display.key(26);
    await display.waitForPage(3);
    const presses = station.log.slice(from).filter((l) => l.endsWith(' - ButtonValue 0019'));
    assert.equal(presses.length, 1);
  });

  await t.test('a card on the reader for the selected gun shows its notice', async () => {
    await display.key(1);
    await display.waitForPage(15);  // offline, card mode: the card page
    await station.sim('card present 04A1B2C3');
    await display.waitForPage(9);
    await display.waitForVar('2080', (v) => v === 'RFID non reconnu, reessayez', 3000);
    await station.sim('card remove');
    // The notice returns to the page it interrupted after about 3 s.
    const shownAt = Date.now();
    await display.waitForPage(15, 10000);
    const seconds = (Date.now() - shownAt) / 1000;
    assert.ok(seconds > 1.5 && seconds < 6, `notice shown ${seconds} s`);
  });

  await t.test('the web console shows the display feed\'s connection state', async () => {
    const ws = await ConsoleSocket.open(await webPort(station));
    try {
      const token = await ws.login('admin', DEFAULT_PASSWORDS.admin);
      const [basic] = await ws.request({ type: 'get_basic_settings', token }, ['basic_settings_data']);
      assert.equal(basic.ocppRuntimeStatus, 2, 'OCPP off');
    } finally {
      ws.close();
    }
  });
});

test('a display that never speaks gets only the page poll', async (t) => {
  const station = await Station.start({ simCommands: ['display silent'] });
  t.after(() => station.stop());
  await station.waitForLog(/station tasks started/);
  const polls = await waitFor(async () => {
    const frames = (await station.sim('display frames')).split(' ');
    return frames.filter((f) => f.endsWith(':5AA50683001401E760')).length >= 3 ? frames : null;
  }, 15000, 'four page polls');
  // The page poll, and the backlight and key 11 that a plugged cable
  // brings (the simulator fits one at start).
  const allowed = /^\d+:(5AA50683001401E760|5AA5098200805A00003CAA1F|5AA50982008264001760D1FE|5AA50D8200D45AA50004FF0B0001\w{4})$/;
  for (const frame of polls) assert.match(frame, allowed);
  assert.ok(polls.filter((f) => f.endsWith(':5AA50683001401E760')).length >= 2);
  assert.equal(JSON.parse(await station.sim('display show')).page, null);
});
