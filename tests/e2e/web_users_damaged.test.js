// A damaged web_users.db under the running station's web console: it is
// kept aside and logged at ERR, the published default passwords do not come
// back, and the console takes only admin's log-in with the station's
// operator password and a new password; after it, ordinary log-ins again.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Station } = require('./support/station');
const { webPort, ConsoleSocket, DEFAULT_PASSWORDS } = require('./support/console');

const OPERATOR = '731904';
const NEEDED = 'new passwords needed: log in as admin with the operator password and give a newPassword';

test('a damaged web_users.db takes only the log-in that sets new passwords', async (t) => {
  const station = await Station.start({
    config: { OpeartorPwd: OPERATOR },
    prepare: (s) => {
      fs.writeFileSync(path.join(s.root, 'var', 'ocpp_data', 'web_users.db'), Buffer.alloc(8192, 0x78));
    },
  });
  let ws = null;
  t.after(async () => {
    if (ws) ws.close();
    await station.stop();
  });
  ws = await ConsoleSocket.open(await webPort(station));
  const login = async (message) => (await ws.request({ type: 'login', ...message }, ['login']))[0];

  const refused = await login({ username: 'admin', password: DEFAULT_PASSWORDS.admin });
  assert.deepEqual([refused.success, refused.message], [false, NEEDED]);
  await station.waitForLog(/\[ERR\] .*web_users\.db is damaged/);
  assert.equal((await login({ username: 'member', password: DEFAULT_PASSWORDS.member })).message, NEEDED);

  const set = await login({ username: 'admin', password: OPERATOR, newPassword: 'fresh-admin-7' });
  assert.equal(set.success, true, set.message);
  assert.equal(set.role, 'admin');
  const kept = fs.readdirSync(path.join(station.root, 'var', 'ocpp_data'))
    .filter((name) => name.startsWith('web_users.db.damaged-'));
  assert.equal(kept.length, 1);

  const again = await login({ username: 'admin', password: 'fresh-admin-7' });
  assert.equal(again.success, true, again.message);
  const output = [...station.process.lines.stdout, ...station.process.lines.stderr].join('\n');
  for (const secret of [OPERATOR, 'fresh-admin-7']) assert.ok(!output.includes(secret), `the output holds ${secret}`);
});
