// The fake Feishu/Lark event connection for the bot tests, driven like ws_peer.mjs:
// prints {"event":"listening","port":N} first, then one JSON line per endpoint request,
// upgrade, received frame (decoded) and close. Commands on standard input act on the
// latest connection and are answered {"event":"done","op":...}:
//   {"op":"event","message_id":"m","payload":"{...}","pieces":N,"order":[...],"type":"event",
//    "sum":S,"seqs":[...]}      an event split into N pieces, sent in that order
//   {"op":"frame","method":M,"headers":{...},"payload":"..."}  one frame as given
//   {"op":"pong","config":{...}} a pong carrying new connection settings
//   {"op":"binary","base64":"..."}  raw bytes as one binary message
//   {"op":"big","size":N}        one data frame whose payload is N bytes
//   {"op":"drop"}                the TCP connection is cut
import readline from 'node:readline';
import { encodeFrame, eventFrames, startFake, SERVICE_ID } from './feishu_fake.mjs';

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const fake = startFake({ report: out });
fake.ready.then((port) => out({ event: 'listening', port }));

function run(cmd) {
  const sock = fake.state.current;
  if (!sock) throw new Error('no connection');
  switch (cmd.op) {
    case 'event':
      for (const f of eventFrames({ messageID: cmd.message_id, ...cmd })) sock.send(f, { binary: true });
      return;
    case 'frame':
      return sock.send(encodeFrame({ service: SERVICE_ID, ...cmd }), { binary: true });
    case 'pong':
      return sock.send(encodeFrame({ service: SERVICE_ID, method: 0, headers: { type: 'pong' },
                                     payload: JSON.stringify(cmd.config ?? {}) }), { binary: true });
    case 'binary':
      return sock.send(Buffer.from(cmd.base64 ?? '', 'base64'), { binary: true });
    case 'big':
      return sock.send(encodeFrame({ service: SERVICE_ID, method: 1,
                                     headers: { type: 'event', message_id: 'big', sum: '1', seq: '0' },
                                     payload: Buffer.alloc(cmd.size, 0x61) }), { binary: true });
    case 'drop':
      return sock._socket.destroy();
    default:
      throw new Error('unknown op ' + cmd.op);
  }
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (!line.trim()) return;
  try {
    const cmd = JSON.parse(line);
    run(cmd);
    out({ event: 'done', op: cmd.op });
  } catch (err) {
    out({ event: 'error', message: String(err) });
  }
});
lines.on('close', () => process.exit(0));
