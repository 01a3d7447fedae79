'use strict';
// Keeps the mirror in step with the user's OPC DA server: connects (and
// reconnects) through the local socket, browses, adds and subscribes every
// item, applies data changes, follows namespace events, and forwards writes.

const {StatusCodes} = require('node-opcua');
const {DaConnection} = require('./da_connection');
const {findServerSocket} = require('./server_registry');
const {statusOfQuality, statusOfHresult, variantOfDa, daValueOfVariant} = require('./mapping');

// Items per addItems request, well inside the frame limit.
const ITEMS_PER_REQUEST = 5000;
// Nodes made between two turns of the event loop, so UA sessions stay
// served while a large namespace is mirrored.
const NODES_PER_TURN = 1000;
// Longest item id taken, in characters (the DA server's own limit).
const MAX_ITEM_ID_CHARS = 1024;
// The server's answer to a reply beyond the message size limit.
const E_OUTOFMEMORY = 0x8007000e | 0;

function nextTurn() { return new Promise((resolve) => setImmediate(resolve)); }

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

class Gateway {
  constructor({mirror, progId, env = process.env, log = console.error, retryMs = 1000, graceMs = 1500, rateMs = 10}) {
    this.mirror = mirror;
    this.progId = progId;
    this.env = env;
    this.log = log;
    this.retryMs = retryMs;
    this.graceMs = graceMs;
    this.rateMs = rateMs;
    this.connection = null;
    this.handles = new Map();         // itemId -> server handle on the current connection
    this.byClientHandle = new Map();  // client handle -> itemId
    this.clientHandleOf = new Map();  // itemId -> client handle
    this.nextClientHandle = 1;
    this.stopped = false;
    this.work = Promise.resolve();
    this.resyncWaiting = false;
    this.graceTimer = null;
    this.everConnected = false;
  }

  start() { this.loop = this.run(); }

  async stop() {
    this.stopped = true;
    if (this.connection) this.connection.shutdown('the gateway stops');
    clearTimeout(this.graceTimer);
    await this.loop;
  }

  async run() {
    let lastProblem = '';
    while (!this.stopped) {
      let problem;
      try {
        const socketPath = findServerSocket(this.progId, this.env);
        if (!socketPath) throw new Error(`no OPC server "${this.progId}" is registered`);
        const connection = await DaConnection.open(socketPath);
        const closed = new Promise((resolve) => connection.once('close', resolve));
        await this.attach(connection);
        lastProblem = '';
        const reason = await closed;
        this.log(`tagwell-ua: the OPC server went away: ${reason}`);
      } catch (error) {
        problem = error.message;
        if (this.connection) this.connection.shutdown(problem);
      }
      this.detach();
      if (problem && problem !== lastProblem) {
        this.log(`tagwell-ua: waiting for the OPC server: ${problem}`);
        lastProblem = problem;
      }
      if (!this.stopped) await sleep(this.retryMs);
    }
  }

  async attach(connection) {
    this.connection = connection;
    connection.on('event', (event) => this.onEvent(connection, event));
    const started = Date.now();
    await this.serialised(() => this.resync(connection));
    clearTimeout(this.graceTimer);
    this.graceTimer = null;
    const what = this.everConnected ? 'connected again to' : 'connected to';
    const took = Date.now() - started;
    this.log(`tagwell-ua: ${what} "${this.progId}": ${this.mirror.items.size} items mirrored in ${took} ms`);
    this.everConnected = true;
  }

  // The server is gone: its handles mean nothing now. Values turn bad unless
  // it is back within the grace period (a server rebuilding its namespace
  // drops its clients for a moment).
  detach() {
    this.connection = null;
    this.handles.clear();
    if (this.graceTimer === null && !this.stopped) {
      this.graceTimer = setTimeout(() => {
        if (this.connection === null) this.mirror.markAll(StatusCodes.BadNotConnected);
      }, this.graceMs);
    }
  }

  // Runs namespace work one batch at a time.
  serialised(task) {
    const next = this.work.then(task, task);
    this.work = next.catch(() => {});
    return next;
  }

  onEvent(connection, event) {
    if (event.event === 'datachange') {
      this.onDataChange(event);
    } else if (event.event === 'namespace') {
      // A hint only: browse again and diff. Events that come while a browse
      // waits its turn are covered by that browse.
      if (this.resyncWaiting) return;
      this.resyncWaiting = true;
      const resync = () => {
        this.resyncWaiting = false;
        return this.resync(connection);
      };
      this.serialised(resync).catch((error) => {
        this.log(`tagwell-ua: following a namespace change failed: ${error.message}`);
        connection.shutdown(error.message);
      });
    } else if (event.event === 'shutdown') {
      connection.shutdown(`the server shuts down: ${event.reason || 'no reason given'}`);
    }
  }

  onDataChange(event) {
    if (!Array.isArray(event.items)) return;
    for (const state of event.items) {
      if (state === null || typeof state !== 'object') continue;
      const itemId = this.byClientHandle.get(state.clientHandle);
      const item = itemId === undefined ? undefined : this.mirror.describe(itemId);
      if (!item) continue;
      const time = typeof state.time === 'string' ? new Date(state.time) : new Date();
      const timestamp = Number.isNaN(time.getTime()) ? new Date() : time;
      if ((Number(state.hresult) | 0) < 0) {
        this.mirror.publish(itemId, null, statusOfHresult(state.hresult), timestamp);
        continue;
      }
      const variant = variantOfDa(item.dataType, state.vt, state.value);
      if (variant === null) {
        this.mirror.publish(itemId, null, StatusCodes.BadDataEncodingInvalid, timestamp);
        continue;
      }
      this.mirror.publish(itemId, variant, statusOfQuality(Number(state.quality) | 0), timestamp);
    }
  }

  // Browses the whole namespace, brings the mirror in line, and adds and
  // subscribes the items this connection does not have yet.
  async resync(connection) {
    if (connection.closed) return;
    const present = new Set();
    await this.browseItems(connection, '', present);
    const removed = [...this.handles.keys()].filter((id) => !present.has(id));
    if (removed.length > 0) {
      const handles = removed.map((id) => this.handles.get(id));
      for (const id of removed) this.handles.delete(id);
      await connection.call('removeItems', {handles}).catch(() => {});
    }
    const fresh = [...present].filter((id) => !this.handles.has(id));
    const added = [];
    for (let start = 0; start < fresh.length; start += ITEMS_PER_REQUEST) {
      const batch = fresh.slice(start, start + ITEMS_PER_REQUEST);
      const reply = await connection.call('addItems', {items: batch.map((itemId) => ({itemId}))});
      const results = reply.result.results;
      if (!Array.isArray(results) || results.length !== batch.length)
        throw new Error('addItems: wrong number of results');
      batch.forEach((itemId, i) => {
        const r = results[i];
        if (!r || (Number(r.hresult) | 0) < 0) return;  // gone again meanwhile
        this.handles.set(itemId, r.handle);
        added.push({itemId, vt: r.canonicalType, access: r.access});
      });
    }
    const gone = this.mirror.itemIds().filter((id) => !this.handles.has(id));
    this.mirror.change({removed: gone});
    for (const id of gone) {
      const clientHandle = this.clientHandleOf.get(id);
      this.clientHandleOf.delete(id);
      this.byClientHandle.delete(clientHandle);
    }
    for (let start = 0; start < added.length; start += NODES_PER_TURN) {
      this.mirror.change({added: added.slice(start, start + NODES_PER_TURN)});
      await nextTurn();
    }
    for (let start = 0; start < added.length; start += ITEMS_PER_REQUEST) {
      const handles = [];
      const clientHandles = [];
      for (const {itemId} of added.slice(start, start + ITEMS_PER_REQUEST)) {
        if (!this.mirror.has(itemId)) continue;
        let clientHandle = this.clientHandleOf.get(itemId);
        if (clientHandle === undefined) {
          clientHandle = this.nextClientHandle++;
          this.clientHandleOf.set(itemId, clientHandle);
          this.byClientHandle.set(clientHandle, itemId);
        }
        handles.push(this.handles.get(itemId));
        clientHandles.push(clientHandle);
      }
      if (handles.length > 0) await connection.call('subscribe', {rate: this.rateMs, handles, clientHandles});
    }
  }

  // Adds the ids of every item under `branch` to `found`: in one flat
  // browse, or, when that reply would be too large, branch by branch.
  async browseItems(connection, branch, found) {
    const elementsOf = async (kind) => {
      const {result} = await connection.call('browse', {branch, kind});
      return Array.isArray(result.elements) ? result.elements : [];
    };
    const isId = (element) => element && typeof element.itemId === 'string' && element.itemId !== '' &&
        element.itemId.length <= MAX_ITEM_ID_CHARS;
    let elements;
    try {
      elements = await elementsOf('flat');
    } catch (error) {
      if (error.hresult !== E_OUTOFMEMORY) throw error;
      for (const leaf of await elementsOf('leaves'))
        if (isId(leaf)) found.add(leaf.itemId);
      for (const child of await elementsOf('branches')) {
        if (isId(child) && child.itemId !== branch) await this.browseItems(connection, child.itemId, found);
      }
      return;
    }
    for (const element of elements)
      if (isId(element) && !element.branch) found.add(element.itemId);
  }

  // A UA write: the DA write's result for the item.
  async write(itemId, variant) {
    const item = this.mirror.describe(itemId);
    const connection = this.connection;
    const handle = this.handles.get(itemId);
    if (!item || handle === undefined) return connection ? StatusCodes.BadNodeIdUnknown : StatusCodes.BadNotConnected;
    if (!connection) return StatusCodes.BadNotConnected;
    const value = daValueOfVariant(item.dataType, variant);
    if (value === null) return StatusCodes.BadTypeMismatch;
    try {
      const {result} = await connection.call('write', {handles: [handle], values: [value]});
      const errors = result.errors;
      if (!Array.isArray(errors) || errors.length !== 1) return StatusCodes.BadInternalError;
      return statusOfHresult(errors[0]);
    } catch (error) {
      return statusOfHresult(error.hresult ?? -1);
    }
  }
}

module.exports = {Gateway};
