'use strict';
// Off loopback the gateway lets in only the users of its users file, over
// signed and encrypted channels, with a certificate it made on first start.
// The tests listen on every address and connect through loopback.

const {test, after} = require('node:test');
const assert = require('node:assert/strict');
const {spawnSync} = require('child_process');
const fs = require('fs');
const path = require('path');
const {opcua, World, eventually, freePort} = require('./harness');

const {MessageSecurityMode, SecurityPolicy, UserTokenType} = opcua;
const GATEWAY = process.env.TAGWELL_UA;
let world;

after(() => world && world.close());

function hashOf(password) {
  const result = spawnSync(GATEWAY, ['--hash-password'], {input: `${password}\n`, encoding: 'utf8'});
  assert.equal(result.status, 0, result.stderr);
  return result.stdout.trim();
}

async function refused(promise, expected) {
  // The client learns from the endpoints that there is no unsecured or
  // anonymous way in; a bad user is refused by the gateway itself.
  await assert.rejects(promise, expected);
}

test('refuses to serve off loopback without users, and says why', async () => {
  world = new World();
  const port = await freePort();
  const noUsers =
      spawnSync(GATEWAY, ['--listen', `0.0.0.0:${port}`], {env: world.env, encoding: 'utf8', timeout: 60000});
  assert.equal(noUsers.status, 1);
  assert.match(noUsers.stderr, /needs --users FILE/);
  const badFile = path.join(world.folder, 'bad-users');
  fs.writeFileSync(badFile, '# users\nalice:plain-text-password\n');
  const bad = spawnSync(GATEWAY, ['--listen', `0.0.0.0:${port}`, '--users', badFile], {
    env: world.env,
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(bad.status, 1);
  assert.match(bad.stderr, /line 2: the password must be an scrypt hash/);
});

test('off loopback only listed users get in, over an encrypted channel', async () => {
  const usersFile = path.join(world.folder, 'users');
  fs.writeFileSync(usersFile, `# operators\nalice:${hashOf('s3cret wörd')}\n`, {mode: 0o600});
  await world.startHost();
  const {endpoint} = await world.startGateway(['--users', usersFile], {listen: '0.0.0.0'});

  // The certificate was made in the user's data folder.
  const certs = path.join(world.env.XDG_DATA_HOME, 'tagwell-ua', 'pki', 'own', 'certs');
  assert.ok(fs.readdirSync(certs).some((name) => name.endsWith('.pem') || name.endsWith('.der')), 'a certificate');

  const secure = {securityMode: MessageSecurityMode.SignAndEncrypt, securityPolicy: SecurityPolicy.Basic256Sha256};
  // No unsecured channel at all.
  await refused(world.connect({endpoint}), /securityMode = None/);
  // Anonymous over a secure channel, a wrong password, an unknown user.
  await refused(world.connect({endpoint, ...secure}), /ANONYMOUS/);
  const user = (userName, password) => ({type: UserTokenType.UserName, userName, password});
  await refused(world.connect({endpoint, ...secure, userIdentity: user('alice', 'wrong')}), /BadUserAccessDenied/);
  await refused(
      world.connect({endpoint, ...secure, userIdentity: user('mallory', 's3cret wörd')}), /BadUserAccessDenied/);

  const {session} = await world.connect({endpoint, ...secure, userIdentity: user('alice', 's3cret wörd')});
  await eventually(async () => (await session.read({nodeId: 'ns=1;s=Plant.Line1.Count_2'})).value.value === 42, {
    what: 'a value read by alice',
  });
});
