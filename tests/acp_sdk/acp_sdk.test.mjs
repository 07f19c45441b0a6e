// The built `tarnwick acp` driven by the editor-side ACP client library over standard
// input/output, against the scripted model server and the MCP fixture.
//
// usage: node acp_sdk.test.mjs <tarnwick> <scripted_server_tool> <mcp_stdio_fixture>
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { PassThrough, Readable, Writable } from "node:stream";
import assert from "node:assert/strict";
import { client, methods, ndJsonStream } from "@agentclientprotocol/sdk";

// The library's own schema of the notification, to check every update line we were sent.
const { zSessionNotification } = await import(
  new URL("./node_modules/@agentclientprotocol/sdk/dist/v1/schema/zod.gen.js", import.meta.url));

const [binary, scriptedTool, fixture] = process.argv.slice(2);
if (!binary || !scriptedTool || !fixture) {
  console.error("usage: node acp_sdk.test.mjs <tarnwick> <scripted_server_tool> <mcp_stdio_fixture>");
  process.exit(2);
}

const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "tw-acp-sdk-")));
// However the run ends (a failed assertion throws out of the script), the programs it
// started end and the folder goes.
const children = [];
process.on("exit", () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
  fs.rmSync(root, { recursive: true, force: true });
});
const home = path.join(root, "home");
const xdg = path.join(home, ".config");
const configDir = path.join(xdg, "tarnwick");
const sessions = path.join(configDir, "sessions");
const project = path.join(root, "project");
for (const d of [configDir, project, path.join(project, ".git")]) fs.mkdirSync(d, { recursive: true });

const sse = (obj) => ({ data: `data: ${JSON.stringify(obj)}\n\n` });
const chunk = (delta, finish = null) =>
  sse({ id: "c", object: "chat.completion.chunk", created: 0, model: "scripted",
        choices: [{ index: 0, delta, finish_reason: finish }] });
const stream = (pieces) => ({ status: 200, headers: [["Content-Type", "text/event-stream"]],
                              framing: "chunked", body: [...pieces, { data: "data: [DONE]\n\n" }] });
const text = (t) => stream([chunk({ content: t }), chunk({}, "stop")]);
const call = (id, name, args) => stream([
  chunk({ tool_calls: [{ index: 0, id, type: "function", function: { name, arguments: JSON.stringify(args) } }] }),
  chunk({}, "tool_calls"),
]);

// The model's answers, in the order the prompts below ask for them.
const script = {
  path: "/v1/chat/completions",
  responses: [
    call("c1", "mcp__fx__echo", { text: "ping" }), text("echoed"),
    call("c2", "write_file", { path: "out.txt", content: "hello\n" }), text("written"),
    call("c3", "ask", { questions: [{ header: "Lib", question: "Which one?",
                                      options: [{ label: "a" }, { label: "b" }] }] }),
    text("went on without an answer"),
    { status: 401, headers: [["Content-Type", "application/json"]],
      body: [{ data: JSON.stringify({ error: { message: "bad key", type: "invalid_request_error" } }) }] },
    { ...stream([chunk({ content: "slow-start" }), { data: "", delay_ms: 60000 }, chunk({}, "stop")]) },
  ],
  gets: [],
};
fs.writeFileSync(path.join(root, "script.json"), JSON.stringify(script));

const portFile = path.join(root, "port");
const model = spawn(scriptedTool, ["--script", path.join(root, "script.json"), "--port-file", portFile,
                                   "--lifetime", "240"], { stdio: ["ignore", "inherit", "inherit"] });
children.push(model);
const deadline = Date.now() + 30000;
while (!fs.existsSync(portFile)) {
  if (Date.now() > deadline) throw new Error("scripted server did not start");
  await new Promise((r) => setTimeout(r, 10));
}
const port = fs.readFileSync(portFile, "utf8").trim();
fs.writeFileSync(path.join(configDir, "config.toml"), `default_model = "local"

[[providers]]
name = "local"
kind = "openai"
base_url = "http://127.0.0.1:${port}/v1"
model = "m"
api_key_env = "TW_ACP_SDK_KEY"

[codegraph]
enabled = false

[lsp]
enabled = false
`);
const configBefore = fs.readFileSync(path.join(configDir, "config.toml"), "utf8");

const env = { HOME: home, XDG_CONFIG_HOME: xdg, XDG_CACHE_HOME: path.join(home, ".cache"),
              LANG: "C.UTF-8", NO_COLOR: "1", PATH: process.env.PATH, TW_ACP_SDK_KEY: "sk" };
for (const k of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"]) {
  if (process.env[k]) env[k] = process.env[k];
}

// Every line the agent wrote, as received.
const rawLines = [];

function startAgent() {
  const child = spawn(binary, ["acp"], { cwd: project, env, stdio: ["pipe", "pipe", "inherit"] });
  children.push(child);
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const tap = new PassThrough();
  const feed = new PassThrough();
  child.stdout.pipe(tap);
  child.stdout.pipe(feed);
  let pending = "";
  tap.on("data", (data) => {
    pending += data.toString("utf8");
    let lf;
    while ((lf = pending.indexOf("\n")) >= 0) {
      rawLines.push(pending.slice(0, lf));
      pending = pending.slice(lf + 1);
    }
  });
  const conn = ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(feed));
  return { child, conn, exited };
}

const stopReasons = [];
const updates = [];
const permissionRequests = [];

function newClient() {
  return client({ name: "tarnwick-acp-sdk-test" })
    .onNotification(methods.client.session.update, ({ params }) => { updates.push(params); })
    .onRequest(methods.client.session.requestPermission, ({ params }) => {
      permissionRequests.push(params);
      return { outcome: { outcome: "selected", optionId: "allow_persistent" } };
    });
}

const initParams = { protocolVersion: 1, clientCapabilities: {} };

// ---- the first editor connection ----------------------------------------------------
const first = startAgent();
let sessionId;
await newClient().connectWith(first.conn, async (ctx) => {
  const init = await ctx.request(methods.agent.initialize, initParams);
  assert.equal(init.agentInfo.name, "tarnwick");
  assert.equal(init.agentCapabilities.loadSession, true);

  const created = await ctx.request(methods.agent.session.new, {
    cwd: project,
    mcpServers: [{ name: "fx", command: fixture, args: ["serve"], env: [{ name: "FX_MODE", value: "1" }] }],
  });
  sessionId = created.sessionId;
  assert.match(sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

  // The fixture runs in the session's directory.
  const fixturePids = fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      return ppid === first.child.pid && fs.readFileSync(`/proc/${p}/cmdline`, "utf8").startsWith(fixture);
    } catch { return false; }
  });
  assert.equal(fixturePids.length, 1, "one fixture child");
  assert.equal(fs.readlinkSync(`/proc/${fixturePids[0]}/cwd`), project);

  const prompt = async (t) => {
    const r = await ctx.request(methods.agent.session.prompt, { sessionId, prompt: [{ type: "text", text: t }] });
    stopReasons.push(r.stopReason);
    return r;
  };

  // The MCP tool's result comes back as a completed tool_call_update.
  assert.equal((await prompt("call the echo tool")).stopReason, "end_turn");
  const echoed = updates.find((u) => u.update.sessionUpdate === "tool_call_update" &&
                                     u.update.toolCallId === "c1");
  assert.ok(echoed, "a tool_call_update for the echo call");
  assert.equal(echoed.update.status, "completed");
  assert.match(JSON.stringify(echoed.update.content), /called echo/);

  // A write needs approval: the request arrives with the protocol's option kinds, and the
  // choice to save the rule lets the write run and saves it.
  assert.equal((await prompt("write the file")).stopReason, "end_turn");
  assert.equal(permissionRequests.length, 1, "one permission request");
  const options = permissionRequests[0].options;
  assert.deepEqual(options.map((o) => o.optionId), ["allow_once", "allow_always", "allow_persistent", "reject_once"]);
  assert.deepEqual(options.map((o) => o.kind), ["allow_once", "allow_always", "allow_always", "reject_once"]);
  assert.equal(fs.readFileSync(path.join(project, "out.txt"), "utf8"), "hello\n");
  // The rule is saved where the program saves remembered rules for the session's
  // workspace: the project's configuration file; the user's file is left alone.
  const saved = fs.readFileSync(path.join(project, "tarnwick.toml"), "utf8");
  assert.match(saved, /^allow = \["Edit"\]$/m);
  assert.equal(fs.readFileSync(path.join(configDir, "config.toml"), "utf8"), configBefore);

  // A question is declined at once, and the turn goes on.
  assert.equal((await prompt("ask me")).stopReason, "end_turn");

  // A refused model call is an error of the request.
  await assert.rejects(prompt("this fails"), (err) => {
    assert.match(String(err.message), /^session\/prompt: /);
    return true;
  });

  // Cancelling during a slow answer.
  const started = new Promise((resolve) => {
    const timer = setInterval(() => {
      if (updates.some((u) => u.update.sessionUpdate === "agent_message_chunk" &&
                              u.update.content?.text === "slow-start")) {
        clearInterval(timer);
        resolve();
      }
    }, 5);
  });
  const slow = prompt("take your time");
  await started;
  await ctx.notify(methods.agent.session.cancel, { sessionId });
  assert.equal((await slow).stopReason, "cancelled");

  const listed = await ctx.request(methods.agent.session.list, {});
  const entry = listed.sessions.find((s) => s.sessionId === sessionId);
  assert.ok(entry, "the session is listed");
  assert.equal(entry.title, "call the echo tool");
  assert.ok(entry._meta.messageCount > 0, "messageCount");
});
first.child.stdin.end();
assert.deepEqual(await first.exited, { code: 0, signal: null });

for (const r of stopReasons) assert.ok(["end_turn", "cancelled"].includes(r), r);
assert.ok(fs.existsSync(path.join(sessions, `${sessionId}.jsonl`)));
assert.ok(fs.existsSync(path.join(sessions, `${sessionId}.acp.json`)));

// ---- a second connection loads, deletes and fails to load again ---------------------
const second = startAgent();
await newClient().connectWith(second.conn, async (ctx) => {
  await ctx.request(methods.agent.initialize, initParams);
  const before = updates.length;
  let replayedBeforeAnswer = -1;
  const loaded = await ctx.request(methods.agent.session.load, { sessionId, cwd: project, mcpServers: [] })
    .then((r) => { replayedBeforeAnswer = updates.length - before; return r; });
  assert.deepEqual(loaded ?? {}, {});
  const replay = updates.slice(before).filter((u) => u.sessionId === sessionId);
  assert.ok(replayedBeforeAnswer > 0, "the conversation was replayed before {}");
  assert.equal(replay[0].update.sessionUpdate, "user_message_chunk");
  assert.equal(replay[0].update.content.text, "call the echo tool");

  await ctx.request(methods.agent.session.delete, { sessionId });
  const left = fs.readdirSync(sessions).filter((f) => f.startsWith(sessionId));
  assert.deepEqual(left, []);
  await assert.rejects(ctx.request(methods.agent.session.load, { sessionId, cwd: project, mcpServers: [] }),
                       (err) => { assert.match(String(err.message), /unknown session/); return true; });
});
second.child.stdin.end();
assert.deepEqual(await second.exited, { code: 0, signal: null });

// Every line is a JSON-RPC message, and every update is one the library accepts.
for (const line of rawLines) {
  const msg = JSON.parse(line);
  assert.equal(msg.jsonrpc, "2.0", line);
  if (msg.method === "session/update") {
    const checked = zSessionNotification.safeParse(msg.params);
    assert.ok(checked.success, `${line}\n${JSON.stringify(checked.error?.issues)}`);
  }
}

model.kill("SIGTERM");
console.log("acp sdk test passed");
