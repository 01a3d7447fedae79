'use strict';
// One connection to an OPC DA server over its local activation socket: the
// server greets first ("hello"), then requests carry an id and get a reply
// with the same id; events ("datachange", "shutdown", "namespace") arrive in
// between.

const net = require('net');
const {EventEmitter} = require('events');
const {encodeFrame, FrameDecoder} = require('./frame');

const HELLO_TIMEOUT_MS = 5000;
const CALL_TIMEOUT_MS = 30000;

class DaError extends Error {
  constructor(message, hresult) {
    super(message);
    this.hresult = hresult;
  }
}

// Emits "event" (message) for every event and "close" (reason) once.
class DaConnection extends EventEmitter {
  constructor(socket) {
    super();
    this.socket = socket;
    this.decoder = new FrameDecoder();
    this.pending = new Map();
    this.nextId = 1;
    this.closed = false;
    this.awaitingHello = null;  // while the hello is awaited: what to do with it
        null;  // while the hello is awaited: what to do with it  // while the hello is awaited: what to do with it
  }

  // Connects and waits for the greeting; rejects with DaError when the
  // server is not there or refuses.
  static open(socketPath, {helloTimeoutMs = HELLO_TIMEOUT_MS} = {}) {
    return new Promise((resolve, reject) => {
      const socket = net.createConnection({path: socketPath});
      const connection = new DaConnection(socket);
      const timer = setTimeout(() => fail(new DaError('the server did not greet in time')), helloTimeoutMs);
      const fail = (error) => {
        clearTimeout(timer);
        connection.shutdown(error.message);
        reject(error);
      };
      connection.awaitingHello = (hello) => {
        clearTimeout(timer);
        const hresult = Number(hello.hresult) | 0;
        if (hresult < 0) {
          fail(new DaError(`the server refused: ${hello.error || 'no reason given'}`, hresult));
          return;
        }
        connection.hello = hello;
        resolve(connection);
      };
      socket.on('error', (error) => {
        if (connection.awaitingHello)
          fail(new DaError(`cannot reach the server: ${error.message}`));
        else
          connection.shutdown(error.message);
      });
      socket.on('data', (bytes) => connection.onData(bytes));
      socket.on('close', () => {
        if (connection.awaitingHello) fail(new DaError('the server closed the connection before greeting'));
        connection.shutdown('the server closed the connection');
      });
    });
  }

  onData(bytes) {
    this.decoder.feed(bytes);
    for (;;) {
      const result = this.decoder.next();
      if (result === null) return;
      if (result.oversized) {
        this.shutdown(`bad frame from the server: ${result.oversized}`);
        return;
      }
      if (result.malformed) continue;
      this.dispatch(result.message);
      if (this.closed) return;
    }
  }

  dispatch(message) {
    if (this.awaitingHello) {
      const onHello = this.awaitingHello;
      this.awaitingHello = null;
      if (message.type !== 'hello')
        onHello({hresult: -1, error: 'the server did not greet'});
      else
        onHello(message);
      return;
    }
    if (message.type === 'reply' || message.type === 'error') {
      const call = this.pending.get(message.id);
      if (!call) return;
      this.pending.delete(message.id);
      clearTimeout(call.timer);
      const hresult = Number(message.hresult) | 0;
      if (hresult < 0)
        call.reject(new DaError(message.error || `${call.method} failed`, hresult));
      else
        call.resolve({hresult, result: message.result || {}});
      return;
    }
    if (message.type === 'event') this.emit('event', message);
  }

  // Sends a request; resolves with {hresult, result} or rejects with DaError.
  call(method, params = {}, timeoutMs = CALL_TIMEOUT_MS) {
    if (this.closed) return Promise.reject(new DaError('not connected', 0x80010108 | 0));
    const id = this.nextId++;
    let frame;
    try {
      frame = encodeFrame({type: 'request', id, method, params});
    } catch (error) {
      return Promise.reject(new DaError(error.message));
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new DaError(`${method} timed out`, 0x8001011f | 0));
      }, timeoutMs);
      this.pending.set(id, {method, resolve, reject, timer});
      this.socket.write(frame);
    });
  }

  shutdown(reason) {
    if (this.closed) return;
    this.closed = true;
    this.socket.destroy();
    for (const call of this.pending.values()) {
      clearTimeout(call.timer);
      call.reject(new DaError(`not connected: ${reason}`, 0x80010108 | 0));
    }
    this.pending.clear();
    this.emit('close', reason);
  }
}

module.exports = {
  DaConnection,
  DaError
};
