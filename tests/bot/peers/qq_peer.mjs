// The QQ platform's host for the bot tests: the websocket peer of ws_peer.mjs (same
// commands, same events) whose HTTP server also answers the REST send paths, since the
// platform serves both on one address. Every POST to /v2/... is reported as
// {"event":"request","method":..,"path":..,"headers":{..},"body":".."} and answered 200
// with {"id":"sent-N","timestamp":"0"}; other plain requests get the peer's usual answer.
import http from 'node:http';

let sent = 0;
const createServer = http.createServer;
// ws builds its server through http.createServer: put the REST routes in front of its
// handler, which refuses every request that is not an upgrade.
http.createServer = (handler) =>
  createServer((req, res) => {
    if (req.method !== 'POST' || !req.url.startsWith('/v2/')) return handler(req, res);
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      process.stdout.write(JSON.stringify({ event: 'request', method: req.method, path: req.url,
                                            headers: req.headers, body }) + '\n');
      sent += 1;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ id: `sent-${sent}`, timestamp: '0' }));
    });
  });

await import('./ws_peer.mjs');
