'use strict';
// The per-user registry of OPC servers ($XDG_DATA_HOME/opc/servers.ini) and
// the activation sockets ($XDG_RUNTIME_DIR/opc/{CLASS-ID}.sock).

const fs = require('fs');
const os = require('os');
const path = require('path');

const MAX_REGISTRY_BYTES = 1 << 20;
const MAX_LINE_BYTES = 4096;
const GUID_PATTERN = /^\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}$/;

function userDataFolder(env = process.env) {
  const data = env.XDG_DATA_HOME;
  if (data && data.startsWith('/')) return data;
  const home = env.HOME && env.HOME.startsWith('/') ? env.HOME : os.homedir();
  return path.join(home, '.local', 'share');
}

function userRuntimeFolder(env = process.env) {
  const runtime = env.XDG_RUNTIME_DIR;
  if (runtime && runtime.startsWith('/')) return runtime;
  return `/tmp/opc-runtime-${process.geteuid()}`;
}

// The sections of servers.ini with a valid clsid: [{progId, clsid, description, module}].
function parseRegistry(text) {
  const entries = [];
  let current = null;
  for (const rawLine of text.split('\n')) {
    if (rawLine.length > MAX_LINE_BYTES) continue;
    const line = rawLine.trim();
    if (line === '' || line.startsWith(';') || line.startsWith('#')) continue;
    if (line.startsWith('[') && line.endsWith(']')) {
      if (current && current.clsid) entries.push(current);
      const progId = line.slice(1, -1).trim();
      current = progId ? {progId, clsid: null, description: '', module: ''} : null;
      continue;
    }
    const equals = line.indexOf('=');
    if (!current || equals < 0) continue;
    const key = line.slice(0, equals).trim();
    const value = line.slice(equals + 1).trim();
    if (key === 'clsid')
      current.clsid = GUID_PATTERN.test(value) ? value.toUpperCase() : null;
    else if (key === 'description')
      current.description = value;
    else if (key === 'module')
      current.module = value;
  }
  if (current && current.clsid) entries.push(current);
  return entries;
}

function readRegistry(env = process.env) {
  const file = path.join(userDataFolder(env), 'opc', 'servers.ini');
  let text;
  try {
    const stat = fs.statSync(file);
    if (stat.size > MAX_REGISTRY_BYTES) throw new Error(`${file} is larger than ${MAX_REGISTRY_BYTES} bytes`);
    text = fs.readFileSync(file, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw error;
  }
  return parseRegistry(text);
}

// The socket of the server registered under `progId`, or null when it is not registered.
function findServerSocket(progId, env = process.env) {
  const entry = readRegistry(env).find((e) => e.progId === progId);
  if (!entry) return null;
  return path.join(userRuntimeFolder(env), 'opc', `${entry.clsid}.sock`);
}

module.exports = {
  userDataFolder,
  userRuntimeFolder,
  parseRegistry,
  readRegistry,
  findServerSocket
};
