// The README's shell commands work as written. Every block fenced as
// ```sh runs at the repository's root, in document order, with bash -e, on
// a sandbox of its own (STATION_SANDBOX; the console on a free port; the
// programs of the build folder, not rebuilt), and must end with status 0
// within 2 minutes. Words after "sh" in the fence:
//   no-test        the block is not run (it would take the machine for
//                  long, as scripts/test.sh does)
//   ctrl-c         the block runs until Ctrl-C (scripts/run.sh): it is
//                  started, the blocks after it run while it runs, and it
//                  gets SIGINT at the next ctrl-c block or at the end; it
//                  must then end with status 0 within a minute
//   wait=TEXT      with ctrl-c: the blocks after it wait until it prints
//                  a line holding TEXT, else its first line; without:
//                  once the block has ended, the next one waits until the
//                  running ctrl-c block prints a line holding TEXT from the
//                  block's start on (what the README tells the reader to
//                  wait for)
// Blocks fenced otherwise (```console, ```json, indented) are not run.
// Followed as written, the README's charge ends in order: the station's
// log holds no WARN or ERR line (a stop the pilot interlock had to make
// shows two).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { simCommand, REPO } = require('./support/station');
const { Shell, scriptEnv } = require('./support/shell');

const BLOCK_MS = 120000;
const START_MS = 120000;
const STOP_MS = 60000;

// The ```sh blocks of a Markdown text: { line, text, skip, ctrlC, wait }.
function shellBlocks(markdown) {
  const blocks = [];
  const lines = markdown.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const open = /^( *)```sh(?:\s+(.*))?$/.exec(lines[i]);
    if (!open) continue;
    const indent = open[1].length;
    const words = (open[2] || '').trim();
    const body = [];
    let j = i + 1;
    for (; j < lines.length && !/^ *```\s*$/.test(lines[j]); j++) body.push(lines[j].slice(indent));
    if (j === lines.length) throw new Error(`README line ${i + 1}: the block is never closed`);
    const wait = /(?:^|\s)wait=(.+)$/.exec(words);
    blocks.push({
      line: i + 1,
      text: body.join('\n'),
      skip: /(?:^|\s)no-test(?:\s|$)/.test(words),
      ctrlC: /(?:^|\s)ctrl-c(?:\s|$)/.test(words),
      wait: wait ? wait[1].trim() : null,
    });
    i = j;
  }
  return blocks;
}

test('the README\'s blocks are found as fenced', () => {
  const blocks = shellBlocks([
    '```sh ctrl-c wait=The station is up',
    'scripts/run.sh',
    '```',
    'text',
    '  ```sh',
    '  scripts/sim.sh ev 0 plug',
    '  scripts/sim.sh ev 0 state C',
    '  ```',
    '```sh no-test',
    'scripts/test.sh',
    '```',
    '```sh wait=gun 1 reports SuspendedEV',
    'scripts/sim.sh ev 0 plug',
    '```',
    '```console',
    '$ not run',
    '```',
    '```shell',
    'not run either',
    '```',
  ].join('\n'));
  assert.deepEqual(blocks.map(({ line, text, skip, ctrlC, wait }) => [line, text, skip, ctrlC, wait]), [
    [1, 'scripts/run.sh', false, true, 'The station is up'],
    [5, 'scripts/sim.sh ev 0 plug\nscripts/sim.sh ev 0 state C', false, false, null],
    [9, 'scripts/test.sh', true, false, null],
    [12, 'scripts/sim.sh ev 0 plug', false, false, 'gun 1 reports SuspendedEV'],
  ]);
});

test('the README\'s shell commands work as written', async (t) => {
  const blocks = shellBlocks(fs.readFileSync(path.join(REPO, 'README.md'), 'utf8')).filter((b) => !b.skip);
  assert.ok(blocks.length > 0, 'the README has ```sh blocks');
  const env = scriptEnv(t);
  let background = null;

  // Ctrl-C to the block that runs until then; the simulator's safety watch
  // is asked first when that block ran one.
  const stopBackground = async () => {
    if (!background) return;
    const { shell, block } = background;
    background = null;
    if (fs.existsSync(path.join(env.STATION_SANDBOX, 'run', 'sim.sock'))) {
      assert.equal(await simCommand(env.STATION_SANDBOX, 'safety').catch((e) => e.message), 'violations=0');
    }
    const status = await shell.interrupt(STOP_MS);
    assert.equal(status, 0, `README line ${block.line}: "${block.text}" after Ctrl-C:\n${shell.output()}`);
  };

  const holding = (text) => new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  for (const block of blocks) {
    if (block.ctrlC) {
      await stopBackground();
      const shell = Shell.start(block.text, env);
      t.after(() => shell.stop());
      background = { shell, block };
      await shell.waitForLine(block.wait ? holding(block.wait) : /./, START_MS);
      continue;
    }
    assert.ok(!block.wait || background, `README line ${block.line}: wait= without a running ctrl-c block`);
    const from = background ? background.shell.lines.length : 0;
    const shell = Shell.start(block.text, env);
    t.after(() => shell.stop());
    const status = await shell.wait(BLOCK_MS);
    assert.equal(status, 0, `README line ${block.line}: "${block.text}" ended with ${status}:\n${shell.output()}` +
      (background ? `\n--- the running block's output:\n${background.shell.lines.slice(-20).join('\n')}` : ''));
    if (block.wait) await background.shell.waitForLine(holding(block.wait), START_MS, from);
  }
  await stopBackground();
  const log = fs.readFileSync(path.join(env.STATION_SANDBOX, 'var', 'log', 'station.log'), 'utf8');
  assert.deepEqual(log.split('\n').filter((line) => / \[(WARN|ERR)\] /.test(line)), [],
    'the README\'s charge ends in order');
});
