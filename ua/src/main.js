#!/usr/bin/env node
'use strict';
// tagwell-ua: serves the items of this user's OPC DA server over OPC UA.

const {USAGE, UsageError, parseOptions} = require('./options');

function readStdin() {
  return new Promise((resolve, reject) => {
    const chunks = [];
    process.stdin.on('data', (chunk) => chunks.push(chunk));
    process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    process.stdin.on('error', reject);
  });
}

async function main(argv) {
  let options;
  try {
    options = parseOptions(argv);
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    process.stderr.write(`tagwell-ua: ${error.message}\n${USAGE}`);
    return 1;
  }
  if (options.help) {
    process.stdout.write(USAGE);
    return 0;
  }
  const {hashPassword, loadUsers} = require('./users');
  if (options.hashPassword) {
    const password = (await readStdin()).replace(/\r?\n$/, '');
    if (password === '') {
      process.stderr.write('tagwell-ua: the password is empty\n');
      return 1;
    }
    process.stdout.write(`${hashPassword(password)}\n`);
    return 0;
  }
  let users = null;
  if (options.usersFile) {
    try {
      users = loadUsers(options.usersFile);
    } catch (error) {
      process.stderr.write(`tagwell-ua: cannot use the users file ${options.usersFile}: ${error.message}\n`);
      return 1;
    }
  }
  const {createUaServer} = require('./ua_server');
  const {Mirror} = require('./mirror');
  const {Gateway} = require('./gateway');
  let server;
  try {
    server = await createUaServer(
        {host: options.host, port: options.port, users, version: require('../package.json').version});
  } catch (error) {
    process.stderr.write(`tagwell-ua: ${error.message}\n`);
    return 1;
  }
  let gateway = null;
  const mirror =
      new Mirror(server.engine.addressSpace, options.progId, (itemId, variant) => gateway.write(itemId, variant));
  gateway = new Gateway({mirror, progId: options.progId});
  try {
    await server.start();
  } catch (error) {
    process.stderr.write(`tagwell-ua: cannot serve on ${options.host}:${options.port}: ${error.message}\n`);
    return 1;
  }
  gateway.start();
  process.stdout.write(`tagwell-ua: serving opc.tcp://${
      options.host.includes(':') ? `[${options.host}]` : options.host}:${options.port}\n`);
  await new Promise((resolve) => {
    process.once('SIGTERM', resolve);
    process.once('SIGINT', resolve);
  });
  await gateway.stop();
  await server.shutdown(0);
  return 0;
}

main(process.argv.slice(2))
    .then(
        (code) => process.exit(code),
        (error) => {
          process.stderr.write(`tagwell-ua: ${error.stack || error.message}\n`);
          process.exit(1);
        },
    );
