'use strict';
// The users file: one "name:scrypt$N$r$p$salt$hash" line per user (salt and
// hash in base64), blank lines and lines starting with "#" ignored.
// Passwords are never stored, only their scrypt hashes.

const crypto = require('crypto');
const fs = require('fs');

const MAX_FILE_BYTES = 1 << 20;
const MAX_NAME_CHARS = 256;
const MAX_PASSWORD_BYTES = 4096;
const DEFAULT_COST = {
  N: 1 << 15,
  r: 8,
  p: 1
};
const KEY_BYTES = 32;
const NAME_PATTERN = /^[^:\s][^:]*$/;

function scryptOptions({N, r, p}) { return {N, r, p, maxmem: 256 * N * r + (1 << 20)}; }

function hashPassword(password, cost = DEFAULT_COST) {
  const salt = crypto.randomBytes(16);
  const hash = crypto.scryptSync(Buffer.from(password, 'utf8'), salt, KEY_BYTES, scryptOptions(cost));
  return `scrypt$${cost.N}$${cost.r}$${cost.p}$${salt.toString('base64')}$${hash.toString('base64')}`;
}

// Throws with the line number when a line is malformed.
function parseUsers(text) {
  const users = new Map();
  text.split('\n').forEach((raw, index) => {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) return;
    const where = `line ${index + 1}`;
    const colon = line.indexOf(':');
    const name = colon > 0 ? line.slice(0, colon) : '';
    if (!NAME_PATTERN.test(name) || name.length > MAX_NAME_CHARS) throw new Error(`${where}: expected NAME:scrypt$...`);
    const parts = line.slice(colon + 1).split('$');
    if (parts.length !== 6 || parts[0] !== 'scrypt') throw new Error(`${where}: the password must be an scrypt hash`);
    const [N, r, p] = parts.slice(1, 4).map((x) => (/^[0-9]{1,10}$/.test(x) ? Number(x) : 0));
    const powerOfTwo = N >= 2 && (N & (N - 1)) === 0;
    if (!powerOfTwo || N > 1 << 20 || r < 1 || r > 32 || p < 1 || p > 16) throw new Error(`${where}: bad scrypt cost`);
    const salt = Buffer.from(parts[4], 'base64');
    const hash = Buffer.from(parts[5], 'base64');
    if (salt.length < 8 || hash.length < 16 || hash.length > 64) throw new Error(`${where}: bad salt or hash`);
    if (users.has(name)) throw new Error(`${where}: user "${name}" appears twice`);
    users.set(name, {cost: {N, r, p}, salt, hash});
  });
  return users;
}

function loadUsers(file) {
  const stat = fs.statSync(file);
  if (!stat.isFile()) throw new Error(`${file} is not a file`);
  if (stat.size > MAX_FILE_BYTES) throw new Error(`${file} is larger than ${MAX_FILE_BYTES} bytes`);
  return parseUsers(fs.readFileSync(file, 'utf8'));
}

// Resolves true when `password` is the user's; a constant amount of work
// for unknown users so their absence does not show in the time taken.
function verifyUser(users, name, password) {
  const user = users.get(name);
  const entry = user ?? {cost: DEFAULT_COST, salt: Buffer.alloc(16), hash: Buffer.alloc(KEY_BYTES)};
  const bytes = Buffer.from(typeof password === 'string' ? password : '', 'utf8');
  if (bytes.length > MAX_PASSWORD_BYTES) return Promise.resolve(false);
  return new Promise((resolve) => {
    crypto.scrypt(bytes, entry.salt, entry.hash.length, scryptOptions(entry.cost), (error, derived) => {
      resolve(!error && user !== undefined && crypto.timingSafeEqual(derived, entry.hash));
    });
  });
}

module.exports = {
  hashPassword,
  parseUsers,
  loadUsers,
  verifyUser
};
