'use strict';
// Framing of the local activation protocol: a 4-byte unsigned big-endian
// length N (1 <= N <= MAX_MESSAGE_BYTES) and N bytes of UTF-8 JSON text
// holding one object.

const MAX_MESSAGE_BYTES = 16 * 1024 * 1024;

function encodeFrame(message) {
  const body = Buffer.from(JSON.stringify(message), 'utf8');
  if (body.length < 1 || body.length > MAX_MESSAGE_BYTES) {
    throw new RangeError(`message of ${body.length} bytes exceeds the frame limit`);
  }
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length, 0);
  return Buffer.concat([head, body]);
}

// Splits a byte stream into messages. next() returns {message}, {malformed}
// (a whole frame that is not a JSON object: skipped), {oversized} (the
// stream cannot be resynchronised) or null when more bytes are needed.
class FrameDecoder {
  constructor(limit = MAX_MESSAGE_BYTES) {
    this.limit = limit;
    this.chunks = [];
    this.buffered = 0;
    this.broken = false;
  }

  feed(bytes) {
    if (this.broken || bytes.length === 0) return;
    this.chunks.push(bytes);
    this.buffered += bytes.length;
  }

  next() {
    if (this.broken) return {oversized: 'the stream is out of step'};
    if (this.buffered < 4) return null;
    const buffer = this.chunks.length === 1 ? this.chunks[0] : Buffer.concat(this.chunks);
    this.chunks = [buffer];
    const length = buffer.readUInt32BE(0);
    if (length < 1 || length > this.limit) {
      this.broken = true;
      this.chunks = [];
      this.buffered = 0;
      return {oversized: `frame length ${length} is out of range`};
    }
    if (this.buffered < 4 + length) return null;
    const text = buffer.toString('utf8', 4, 4 + length);
    const rest = buffer.subarray(4 + length);
    this.chunks = rest.length > 0 ? [rest] : [];
    this.buffered = rest.length;
    let message;
    try {
      message = JSON.parse(text);
    } catch (error) {
      return {malformed: `frame is not JSON: ${error.message}`};
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message)) {
      return {malformed: 'frame does not hold a JSON object'};
    }
    return {message};
  }
}

module.exports = {
  MAX_MESSAGE_BYTES,
  encodeFrame,
  FrameDecoder
};
