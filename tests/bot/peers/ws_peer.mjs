// A fake websocket peer for the bot tests. Serves on 127.0.0.1 and prints JSON lines on
// standard output: {"event":"listening","port":N} first, then one line per upgrade
// request, per frame received and per close. Commands arrive as JSON lines on standard
// input and act on the latest connection:
//   {"op":"text","data":"...","repeat":N}   a text frame (data repeated N times, default 1)
//   {"op":"binary","base64":"..."}          a binary frame
//   {"op":"half","size":N}                  the first half of an N-byte text frame, then a drop
//   {"op":"close","code":C,"reason":"..."}  a close frame with that code
//   {"op":"drop"}                           the TCP connection is cut without a close frame
//   {"op":"silent"}                         stop reading: no frames, pings or closes answered
//   {"op":"ping"}                           a ping; its pong is reported as {"event":"pong"}
//   {"op":"burst","data":"...","count":N}   N text frames, "{n}" in data replaced by 0..N-1
import { WebSocketServer } from 'ws';
import readline from 'node:readline';

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 64 << 20 });
let current = null;

server.on('listening', () => out({ event: 'listening', port: server.address().port }));

server.on('connection', (sock, req) => {
  current = sock;
  sock._socket.setNoDelay(true);
  out({ event: 'upgrade', path: req.url, headers: req.headers });
  sock.on('message', (data, isBinary) => {
    const buf = Buffer.isBuffer(data) ? data : Buffer.concat(data);
    out(isBinary
      ? { event: 'frame', type: 'binary', size: buf.length, base64: buf.toString('base64') }
      : { event: 'frame', type: 'text', size: buf.length, data: buf.toString('utf8') });
  });
  sock.on('pong', () => out({ event: 'pong' }));
  sock.on('close', (code, reason) => out({ event: 'closed', code, reason: reason.toString() }));
  sock.on('error', (err) => out({ event: 'error', message: err.message }));
});

// The first half of an unmasked text frame of `size` bytes, written raw to the socket.
function halfFrame(size) {
  let header;
  if (size < 126) {
    header = Buffer.from([0x81, size]);
  } else if (size < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x81;
    header[1] = 126;
    header.writeUInt16BE(size, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x81;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(size), 2);
  }
  return Buffer.concat([header, Buffer.alloc(Math.floor(size / 2), 0x61)]);
}

function run(cmd) {
  const sock = current;
  if (!sock) throw new Error('no connection');
  switch (cmd.op) {
    case 'text':
      return sock.send(String(cmd.data ?? '').repeat(cmd.repeat ?? 1), { binary: false });
    case 'binary':
      return sock.send(Buffer.from(cmd.base64 ?? '', 'base64'), { binary: true });
    case 'half':
      return sock._socket.write(halfFrame(cmd.size ?? 1000), () => sock._socket.destroy());
    case 'close':
      return sock.close(cmd.code, cmd.reason ?? '');
    case 'drop':
      return sock._socket.destroy();
    case 'silent':
      return sock._socket.pause();
    case 'ping':
      return sock.ping();
    case 'burst': {
      // Back to back, as a server flushing a backlog sends them: the frames are laid out
      // here and leave in one write, so the burst's pace is the network's, not this
      // script's framing. Server frames are unmasked.
      const frames = [];
      for (let i = 0; i < (cmd.count ?? 0); i++) {
        const payload = Buffer.from(String(cmd.data ?? '').replaceAll('{n}', String(i)), 'utf8');
        const n = payload.length;
        const head = n < 126 ? Buffer.from([0x81, n])
          : n < 65536 ? Buffer.from([0x81, 126, n >> 8, n & 0xff])
          : Buffer.concat([Buffer.from([0x81, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; })()]);
        frames.push(head, payload);
      }
      sock._socket.write(Buffer.concat(frames));
      return;
    }
    default:
      return out({ event: 'error', message: 'unknown op ' + cmd.op });
  }
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (!line.trim()) return;
  try {
    run(JSON.parse(line));
    out({ event: 'done', op: JSON.parse(line).op });
  } catch (err) {
    out({ event: 'error', message: String(err) });
  }
});
lines.on('close', () => process.exit(0));
