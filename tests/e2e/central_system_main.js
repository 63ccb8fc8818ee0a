// The test central system as a program, for scripts/run.sh: listens on
// 127.0.0.1 (a free port, or --port N), accepts every station, answers its
// CALLs (BootNotification Accepted) and prints every message it receives
// or sends. The first line names the URL to configure:
//   listening ws://127.0.0.1:PORT/ocpp/
// Stops on SIGINT or SIGTERM.
'use strict';

const { CentralSystem } = require('./support/central_system');

function portArgument() {
  const index = process.argv.indexOf('--port');
  if (index < 0) return 0;
  const port = Number(process.argv[index + 1]);
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    console.error('usage: central_system_main.js [--port N]');
    process.exit(2);
  }
  return port;
}

async function main() {
  const cs = await CentralSystem.start(portArgument());
  const push = cs.messages.push.bind(cs.messages);
  cs.messages.push = (...items) => {
    for (const { outbound, text } of items) {
      console.log(`${new Date().toISOString()} ${outbound ? '-> station' : '<- station'} ${text}`);
    }
    return push(...items);
  };
  const pushFailure = cs.failures.push.bind(cs.failures);
  cs.failures.push = (...items) => {
    for (const failure of items) console.log(`${new Date().toISOString()} ${failure}`);
    return pushFailure(...items);
  };
  console.log(`listening ws://127.0.0.1:${cs.port}/ocpp/`);

  const stop = async () => {
    await cs.close();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
