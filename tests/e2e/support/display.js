// The simulated touch display of a running station: what it shows, and
// keys and texts sent as a person at the screen would.
//
//   const display = new Display(station);
//   await display.waitForPage(1);
//   await display.key(25);
//   const text = await display.waitForVar('2050', (v) => v === 'HORS LIGNE');
'use strict';

const { waitFor } = require('./station');

class Display {
  constructor(station) {
    this.station = station;
    this.page = null;
    this.vars = {};   // every variable seen, at its VP on the wire (hex, upper case)
    this.keys = [];   // keys the station made the display simulate
    this.pages = [];  // pages in the order they were seen
  }

  // Takes what the display was sent since the last look.
  async refresh() {
    const shown = JSON.parse(await this.station.sim('display show'));
    if (shown.page !== this.page || this.pages.length === 0) this.pages.push(shown.page);
    this.page = shown.page;
    Object.assign(this.vars, shown.vars);
    this.keys.push(...shown.keys);
    return shown;
  }

  async waitForPage(page, timeoutMs = 15000) {
    return waitFor(async () => (await this.refresh()).page === page, timeoutMs,
      `display page ${page} (pages so far: ${this.pages.join(', ')})`);
  }

  // Waits until the variable at vp satisfies pred; resolves with its value.
  async waitForVar(vp, pred, timeoutMs = 15000) {
    return waitFor(async () => {
      await this.refresh();
      return vp in this.vars && pred(this.vars[vp]) ? { value: this.vars[vp] } : null;
    }, timeoutMs, `display variable ${vp} (now ${JSON.stringify(this.vars[vp])})`).then((r) => r.value);
  }

  async key(value, { split = false } = {}) {
    const answer = await this.station.sim(`display key ${value}${split ? ' split' : ''}`);
    if (answer !== 'ok') throw new Error(`display key ${value}: ${answer}`);
  }

  // A text typed into the variable at vp (hex, as on the wire).
  async text(vp, text) {
    const answer = await this.station.sim(`display text ${vp} ${text.replace(/\\/g, '\\\\').replace(/ /g, '\\s')}`);
    if (answer !== 'ok') throw new Error(`display text ${vp}: ${answer}`);
  }
}

module.exports = { Display };
