'use strict';
// A stand-in OPC DA server on the local socket protocol, for what the real
// one does not do yet: announce namespace changes to connected clients with
// the "namespace" event. It serves a set of 32-bit items, registers itself
// in the user's servers.ini like the real one, and counts its connections.

const fs = require('fs');
const net = require('net');
const path = require('path');
const {createRequire} = require('module');

const UA_DIR = process.env.TAGWELL_UA_DIR || path.resolve(__dirname, '../../ua');
const requireUa = createRequire(path.join(UA_DIR, 'package.json'));
const {encodeFrame, FrameDecoder} = requireUa('./src/frame');

const CLSID = '{5EC0C1A0-0000-4000-8000-00000000FA4E}';
const VT_I4 = 3;
const OPC_E_UNKNOWNITEMID = 0xc0040007 | 0;

class FakeDaServer {
  constructor(env, progId) {
    this.env = env;
    this.progId = progId;
    this.items = new Map();  // itemId -> value
    this.connections = new Set();
    this.connectionCount = 0;
    this.writes = [];
    this.browseCount = 0;
    // Browse replies with more elements than this fail as too large, as the
    // real server's do beyond its message size limit.
    this.replyLimit = Infinity;
  }

  async start(itemIds) {
    for (const id of itemIds) this.items.set(id, 0);
    const opc = path.join(this.env.XDG_DATA_HOME, 'opc');
    fs.mkdirSync(opc, {recursive: true});
    fs.writeFileSync(
        path.join(opc, 'servers.ini'), `[${this.progId}]\nclsid=${CLSID}\ndescription=fake\nmodule=none\n`);
    const run = path.join(this.env.XDG_RUNTIME_DIR, 'opc');
    fs.mkdirSync(run, {recursive: true, mode: 0o700});
    this.server = net.createServer((socket) => this.serve(socket));
    await new Promise((resolve) => this.server.listen(path.join(run, `${CLSID}.sock`), resolve));
  }

  stop() {
    for (const c of this.connections) c.socket.destroy();
    return new Promise((resolve) => this.server.close(resolve));
  }

  serve(socket) {
    const connection = {socket, handles: new Map(), subscribed: new Map()};
    this.connections.add(connection);
    this.connectionCount += 1;
    socket.on('close', () => this.connections.delete(connection));
    socket.on('error', () => {});
    socket.write(encodeFrame({type: 'hello', hresult: 0, clsid: CLSID, user: 'test', pid: process.pid}));
    const decoder = new FrameDecoder();
    socket.on('data', (bytes) => {
      decoder.feed(bytes);
      for (let r = decoder.next(); r !== null; r = decoder.next()) {
        if (r.message) socket.write(encodeFrame(this.answer(connection, r.message)));
      }
    });
  }

  answer(connection, {id, method, params = {}}) {
    const reply = (result, hresult = 0) => ({type: 'reply', id, hresult, result});
    switch (method) {
      case 'browse': {
        this.browseCount += 1;
        const elements = this.browse(params.branch || '', params.kind);
        if (elements.length > this.replyLimit) {
          return {type: 'reply', id, hresult: 0x8007000e | 0, error: 'the reply exceeds the message size limit'};
        }
        return reply({elements});
      }
      case 'addItems':
        return reply({
          results: params.items.map(({itemId}) => {
            if (!this.items.has(itemId)) return {hresult: OPC_E_UNKNOWNITEMID, handle: 0, canonicalType: 0, access: 0};
            const handle = connection.handles.size + 1;
            connection.handles.set(handle, itemId);
            return {hresult: 0, handle, canonicalType: VT_I4, access: 3};
          }),
        });
      case 'removeItems':
        for (const handle of params.handles) connection.handles.delete(handle);
        return reply({errors: params.handles.map(() => 0)});
      case 'subscribe': {
        params.handles.forEach((handle, i) => connection.subscribed.set(handle, params.clientHandles[i]));
        const items =
            params.handles.map((handle, i) => this.state(connection.handles.get(handle), params.clientHandles[i]));
        setImmediate(
            () => connection.socket.write(encodeFrame({type: 'event', event: 'datachange', subscription: 1, items})));
        return reply({subscription: 1, rate: params.rate});
      }
      case 'write': {
        const errors = params.handles.map((handle, i) => {
          const itemId = connection.handles.get(handle);
          if (!this.items.has(itemId)) return OPC_E_UNKNOWNITEMID;
          this.writes.push(`${itemId}=${params.values[i].value}`);
          return 0;
        });
        return reply({errors}, errors.some((e) => e !== 0) ? 1 : 0);
      }
      default:
        return {type: 'reply', id, hresult: 0x80004001 | 0, error: 'not implemented'};
    }
  }

  // Branches split at ".", as the real server's.
  browse(branch, kind) {
    const prefix = branch === '' ? '' : `${branch}.`;
    const under = [...this.items.keys()].filter((id) => id.startsWith(prefix));
    if (kind === 'flat') return under.map((itemId) => ({name: itemId, itemId, branch: false}));
    const rest = (id) => id.slice(prefix.length);
    if (kind === 'leaves') {
      return under.filter((id) => !rest(id).includes('.'))
          .map((itemId) => ({name: rest(itemId), itemId, branch: false}));
    }
    const names = new Set(under.filter((id) => rest(id).includes('.')).map((id) => rest(id).split('.')[0]));
    return [...names].map((name) => ({name, itemId: `${prefix}${name}`, branch: true}));
  }

  state(itemId, clientHandle, time = new Date().toISOString(), quality = 0xc0) {
    return {clientHandle, hresult: 0, vt: VT_I4, value: this.items.get(itemId), quality, time};
  }

  // Sets a value and sends it, with its DA time stamp text and quality, to
  // the clients subscribed to it.
  push(itemId, value, time = undefined, quality = undefined) {
    this.items.set(itemId, value);
    for (const c of this.connections) {
      for (const [handle, clientHandle] of c.subscribed) {
        if (c.handles.get(handle) !== itemId) continue;
        c.socket.write(encodeFrame({
          type: 'event',
          event: 'datachange',
          subscription: 1,
          items: [this.state(itemId, clientHandle, time, quality)]
        }));
      }
    }
  }

  // Changes the namespace and tells every client, staying connected.
  change({added = [], removed = [], renamed = []}) {
    for (const id of added) this.items.set(id, 0);
    for (const id of removed) this.items.delete(id);
    for (const {from, to} of renamed) {
      this.items.set(to, this.items.get(from) ?? 0);
      this.items.delete(from);
    }
    const event = {type: 'event', event: 'namespace', added, removed, renamed};
    for (const c of this.connections) c.socket.write(encodeFrame(event));
  }
}

module.exports = {FakeDaServer};
