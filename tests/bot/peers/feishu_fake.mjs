// The fake Feishu/Lark event-connection server, shared by the test peer and by the check
// against the platform's own client. One HTTP server on 127.0.0.1 answers the connection
// address (POST /callback/ws/endpoint) and upgrades /ws to the websocket that carries
// protobuf frames, encoded and decoded with protobufjs.
import http from 'node:http';
import protobuf from 'protobufjs';
import { WebSocketServer } from 'ws';

const root = protobuf.Root.fromJSON({
  nested: {
    pbbp2: {
      nested: {
        Header: { fields: { key: { type: 'string', id: 1 }, value: { type: 'string', id: 2 } } },
        Frame: {
          fields: {
            SeqID: { type: 'uint64', id: 1 },
            LogID: { type: 'uint64', id: 2 },
            service: { type: 'int32', id: 3 },
            method: { type: 'int32', id: 4 },
            headers: { rule: 'repeated', type: 'Header', id: 5 },
            payloadEncoding: { type: 'string', id: 6 },
            payloadType: { type: 'string', id: 7 },
            payload: { type: 'bytes', id: 8 },
            LogIDNew: { type: 'string', id: 9 },
          },
        },
      },
    },
  },
});
export const FrameType = root.lookupType('pbbp2.Frame');

export function encodeFrame({ seqID = 0, logID = 0, service = 0, method = 1, headers = {}, payload = '' }) {
  const msg = FrameType.create({
    SeqID: seqID,
    LogID: logID,
    service,
    method,
    headers: Object.entries(headers).map(([key, value]) => ({ key, value: String(value) })),
    payload: Buffer.isBuffer(payload) ? payload : Buffer.from(String(payload), 'utf8'),
  });
  return Buffer.from(FrameType.encode(msg).finish());
}

// The frame as plain JSON: numbers as numbers, headers as an object, payload as UTF-8.
export function decodeFrame(buf) {
  const f = FrameType.decode(buf);
  const headers = {};
  for (const h of f.headers) headers[h.key] = h.value;
  return {
    SeqID: Number(f.SeqID),
    LogID: Number(f.LogID),
    service: f.service,
    method: f.method,
    headers,
    payload: Buffer.from(f.payload ?? []).toString('utf8'),
  };
}

export const SERVICE_ID = 33;

// Starts the fake. config: the ClientConfig of the endpoint answer (seconds).
// report(obj) receives {event:'endpoint'|'upgrade'|'frame'|'closed', ...}.
export function startFake({ config = {}, report = () => {} } = {}) {
  const state = { current: null, port: 0 };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      report({ event: 'endpoint', path: req.url, headers: req.headers, body });
      if (req.url !== '/callback/ws/endpoint') {
        res.writeHead(404).end();
        return;
      }
      const url = `ws://127.0.0.1:${state.port}/ws?device_id=fake&service_id=${SERVICE_ID}`;
      const answer = {
        code: 0,
        msg: 'ok',
        data: {
          URL: url,
          ClientConfig: { PingInterval: 120, ReconnectCount: -1, ReconnectInterval: 120, ReconnectNonce: 30, ...config },
        },
      };
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer));
    });
  });
  const wss = new WebSocketServer({ server, maxPayload: 64 << 20 });
  wss.on('connection', (sock, req) => {
    state.current = sock;
    sock._socket.setNoDelay(true);
    report({ event: 'upgrade', path: req.url });
    sock.on('message', (data, isBinary) => {
      const buf = Buffer.isBuffer(data) ? data : Buffer.concat(data);
      let decoded = null;
      if (isBinary) {
        try {
          decoded = decodeFrame(buf);
        } catch (err) {
          decoded = { error: String(err) };
        }
      }
      report({ event: 'frame', binary: isBinary, size: buf.length, decoded });
    });
    sock.on('close', (code) => report({ event: 'closed', code }));
    sock.on('error', (err) => report({ event: 'error', message: err.message }));
  });
  const ready = new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      state.port = server.address().port;
      resolve(state.port);
    }));
  return { state, server, wss, ready };
}

// Splits payload into `pieces` parts and returns their frames in the given order.
export function eventFrames({ messageID, payload, pieces = 1, order, type = 'event', sum, seqs, service = SERVICE_ID }) {
  const bytes = Buffer.from(payload, 'utf8');
  const size = Math.ceil(bytes.length / pieces);
  const parts = [];
  for (let i = 0; i < pieces; i++) parts.push(bytes.subarray(i * size, Math.min(bytes.length, (i + 1) * size)));
  const idx = order ?? parts.map((_, i) => i);
  return idx.map((i) =>
    encodeFrame({
      seqID: 1000 + i,
      logID: 2000 + i,
      service,
      method: 1,
      headers: {
        type,
        message_id: messageID,
        sum: String(sum ?? pieces),
        seq: String(seqs ? seqs[i] : i),
        trace_id: 'trace-' + messageID,
      },
      payload: parts[i],
    }));
}
