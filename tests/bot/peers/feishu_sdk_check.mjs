// Checks the fake event connection against the platform's own client: the client fetches
// the address from the fake, connects, receives an event split in two pieces, hands it
// whole to its dispatcher and acknowledges it with biz_rt and {"code":200}. Exits 0 when
// all of that happened within the bound, 1 otherwise.
import * as lark from '@larksuiteoapi/node-sdk';
import { eventFrames, startFake } from './feishu_fake.mjs';

const bound = setTimeout(() => fail('timed out; handler ' + (received ? 'ran' : 'not run')), 20000);
function fail(why) {
  console.error('feishu sdk check failed: ' + why);
  process.exit(1);
}

const event = {
  schema: '2.0',
  header: { event_id: 'ev-sdk-1', event_type: 'im.message.receive_v1', token: 't', create_time: '1', app_id: 'cli_0123456789abcdef', tenant_key: 'tk' },
  event: {
    sender: { sender_id: { open_id: 'ou_1' }, sender_type: 'user' },
    message: { message_id: 'om_1', chat_id: 'oc_1', chat_type: 'p2p', message_type: 'text', content: JSON.stringify({ text: 'hello '.repeat(200) }) },
  },
};
let received = null;
let connected = false;
const fake = startFake({
  report: (e) => {
    if (process.env.FAKE_DEBUG) console.error(JSON.stringify(e));
    // The client listens for frames once it has sent its first ping.
    if (e.event === 'frame' && e.decoded?.headers.type === 'ping' && !connected) {
      connected = true;
      setImmediate(() => {
        for (const f of eventFrames({ messageID: 'sdk-msg-1', payload: JSON.stringify(event), pieces: 2, order: [1, 0] })) {
          fake.state.current.send(f, { binary: true });
        }
      });
    }
    if (e.event === 'frame' && e.decoded && e.decoded.headers.type === 'event') {
      const ack = e.decoded;
      if (!received) fail('acknowledged before the handler ran');
      if (received.message?.content !== event.event.message.content) fail('event not whole');
      if (!('biz_rt' in ack.headers)) fail('no biz_rt header');
      if (JSON.parse(ack.payload).code !== 200) fail('ack code ' + ack.payload);
      clearTimeout(bound);
      console.log('feishu sdk check passed');
      process.exit(0);
    }
  },
});
const port = await fake.ready;
const client = new lark.WSClient({
  appId: 'cli_0123456789abcdef',
  appSecret: 'secret',
  domain: `http://127.0.0.1:${port}`,
  loggerLevel: lark.LoggerLevel.error,
});
client.start({
  eventDispatcher: new lark.EventDispatcher({}).register({
    'im.message.receive_v1': async (data) => {
      received = data;
      return {};
    },
  }),
});
