// A raw WebSocket peer on 127.0.0.1 that shows the station's frames as
// they are on the wire (FIN bit, opcode, payload) and can send a message
// to the station in fragments of its choosing. It speaks "ocpp1.6" but
// knows nothing of OCPP.
//
//   const peer = await RawPeer.start();
//   const conn = await peer.waitForConnection();
//   conn.sendFragmented(text, 4096);      // TEXT without FIN, CONTINUATIONs, last with FIN
//   conn.sendTexts(texts);                // one TEXT frame each, all in one write
//   conn.frames                          // [{ fin, opcode, payload }] from the station
//   peer.respond = (text) => reply;      // answers each text message (null: no answer)
//   peer.respond = acceptingAnswer;       // answers the station's CALLs as an accepting central system
'use strict';

const crypto = require('node:crypto');
const http = require('node:http');
const { waitFor } = require('./station');

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const OP = { continuation: 0, text: 1, binary: 2, close: 8, ping: 9, pong: 10 };

// One frame from the server side (never masked).
function frame(opcode, payload, fin) {
  const length = payload.length;
  let header;
  if (length < 126) {
    header = Buffer.from([(fin ? 0x80 : 0) | opcode, length]);
  } else if (length < 65536) {
    header = Buffer.alloc(4);
    header[0] = (fin ? 0x80 : 0) | opcode;
    header[1] = 126;
    header.writeUInt16BE(length, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = (fin ? 0x80 : 0) | opcode;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(length), 2);
  }
  return Buffer.concat([header, payload]);
}

class RawConnection {
  constructor(socket, request, respond) {
    this.socket = socket;
    this.respond = respond;
    this.partial = null;
    this.request = { url: request.url, headers: request.headers };
    this.frames = [];
    this.closed = false;
    this.pending = Buffer.alloc(0);
    socket.on('data', (data) => this.receive(data));
    socket.on('close', () => { this.closed = true; });
    socket.on('error', () => { this.closed = true; });
  }

  receive(data) {
    this.pending = Buffer.concat([this.pending, data]);
    for (;;) {
      const buf = this.pending;
      if (buf.length < 2) return;
      const fin = (buf[0] & 0x80) !== 0;
      const opcode = buf[0] & 0x0f;
      const masked = (buf[1] & 0x80) !== 0;
      let length = buf[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (buf.length < 4) return;
        length = buf.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (buf.length < 10) return;
        length = Number(buf.readBigUInt64BE(2));
        offset = 10;
      }
      const maskOffset = offset;
      if (masked) offset += 4;
      if (buf.length < offset + length) return;
      const payload = Buffer.from(buf.subarray(offset, offset + length));
      if (masked) {
        for (let i = 0; i < payload.length; i++) payload[i] ^= buf[maskOffset + (i % 4)];
      }
      this.pending = buf.subarray(offset + length);
      this.frames.push({ fin, opcode, masked, payload });
      if (opcode === OP.ping) this.socket.write(frame(OP.pong, payload, true));
      if (opcode === OP.close && !this.closed) this.socket.end(frame(OP.close, payload, true));
      this.answer(fin, opcode, payload);
    }
  }

  answer(fin, opcode, payload) {
    if (opcode === OP.text) this.partial = [payload];
    else if (opcode === OP.continuation && this.partial) this.partial.push(payload);
    else return;
    if (!fin) return;
    const text = Buffer.concat(this.partial).toString('utf8');
    this.partial = null;
    const reply = this.respond ? this.respond(text) : null;
    if (reply != null && !this.closed) this.sendText(reply);
  }

  // The codes of the CLOSE frames the station sent.
  get closeCodes() {
    return this.frames.filter((f) => f.opcode === OP.close)
      .map((f) => (f.payload.length >= 2 ? f.payload.readUInt16BE(0) : -1));
  }

  // The station's messages so far, its fragments joined.
  get messages() {
    const messages = [];
    let current = null;
    for (const f of this.frames) {
      if (f.opcode === OP.text || f.opcode === OP.binary) current = [f.payload];
      else if (f.opcode === OP.continuation && current) current.push(f.payload);
      else continue;
      if (f.fin) {
        messages.push(Buffer.concat(current).toString('utf8'));
        current = null;
      }
    }
    return messages;
  }

  // Sends text as a TEXT frame and CONTINUATION frames of at most pieceSize bytes.
  sendFragmented(text, pieceSize) {
    const data = Buffer.from(text, 'utf8');
    for (let offset = 0; offset < data.length || offset === 0; offset += pieceSize) {
      const piece = data.subarray(offset, offset + pieceSize);
      const last = offset + pieceSize >= data.length;
      this.socket.write(frame(offset === 0 ? OP.text : OP.continuation, piece, last));
      if (data.length === 0) break;
    }
  }

  sendText(text) {
    this.sendFragmented(text, Math.max(1, Buffer.byteLength(text)));
  }

  // Each text as one TEXT frame, all in one write.
  sendTexts(texts) {
    this.socket.write(Buffer.concat(texts.map((text) => frame(OP.text, Buffer.from(text, 'utf8'), true))));
  }

  sendBinary(data) {
    this.socket.write(frame(OP.binary, Buffer.from(data), true));
  }

  close() {
    this.socket.destroy();
  }
}

// Answers the station's CALLs as an accepting central system does.
function acceptingAnswer(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return null;
  }
  if (!Array.isArray(message) || message[0] !== 2) return null;
  const [, id, action] = message;
  const now = new Date().toISOString();
  const payloads = {
    BootNotification: { status: 'Accepted', currentTime: now, interval: 300 },
    Heartbeat: { currentTime: now },
  };
  return JSON.stringify([3, id, payloads[action] || {}]);
}

class RawPeer {
  static async start(port = 0) {
    const peer = new RawPeer();
    await peer.listen(port);
    return peer;
  }

  constructor() {
    this.connections = [];
    this.server = null;
    this.port = 0;
    this.respond = null;
  }

  async listen(port = this.port) {
    const server = http.createServer((req, res) => {
      res.statusCode = 404;
      res.end();
    });
    server.on('upgrade', (request, socket) => {
      const key = request.headers['sec-websocket-key'];
      const accept = crypto.createHash('sha1').update(key + GUID).digest('base64');
      socket.setNoDelay(true);
      socket.write(
        'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
          `Sec-WebSocket-Accept: ${accept}\r\nSec-WebSocket-Protocol: ocpp1.6\r\n\r\n`,
      );
      this.connections.push(new RawConnection(socket, request, (text) => (this.respond ? this.respond(text) : null)));
    });
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', resolve);
    });
    this.server = server;
    this.port = server.address().port;
  }

  async waitForConnection(timeoutMs = 30000) {
    return waitFor(() => this.connections.find((c) => !c.closed), timeoutMs, 'the station to connect');
  }

  async close() {
    for (const connection of this.connections) connection.close();
    if (this.server) await new Promise((resolve) => this.server.close(resolve));
    this.server = null;
  }
}

module.exports = { RawPeer, OP, acceptingAnswer };
