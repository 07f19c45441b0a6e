// The pieces the page tests stand on: the scripted model server, `tarnwick serve` started
// the way a user starts it (with an environment built from nothing, as BinaryRunner
// builds it), and headless Chromium whose context refuses every request that leaves the
// page's own origin.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

export const kBrowser = "/usr/lib/chromium/chromium-headless-shell";

const [binary, scriptedTool] = process.argv.slice(2).map((p) => path.resolve(p));
if (!binary || !scriptedTool) {
  console.error("usage: node serve_web.test.mjs <tarnwick> <scripted_server_tool>");
  process.exit(2);
}

// A missing browser or driver is a broken set-up, never a test that passed.
export async function loadDriver() {
  if (!fs.existsSync(kBrowser)) {
    throw new Error(`${kBrowser} is missing: run scripts/install-deps (Debian package chromium-headless-shell)`);
  }
  try {
    return (await import("playwright-core")).chromium;
  } catch (err) {
    throw new Error(`playwright-core is not installed in tests/serve_web: run scripts/install-deps (${err.message})`);
  }
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

/// Polls check until it returns a value other than undefined/false, for at most ms.
export async function until(check, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v !== undefined && v !== false && v !== null) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await pause(20);
  }
}

// ---- Scripted model answers ----------------------------------------------------------
const sse = (obj, delayMs = 0) => ({ data: `data: ${JSON.stringify(obj)}\n\n`, delay_ms: delayMs });
const chunk = (delta, finish = null) => ({ id: "c", object: "chat.completion.chunk", created: 0,
  model: "scripted", choices: [{ index: 0, delta, finish_reason: finish }] });

/// One streamed answer: a list of parts ({reasoning}, {text}, {call: [id, name, args]},
/// {delay: ms} before the next part) and an optional usage [prompt, completion, cached].
export function answer(parts, usage) {
  const body = [];
  let delay = 0;
  let calls = 0;
  for (const p of parts) {
    if (p.delay) { delay += p.delay; continue; }
    let delta;
    if (p.reasoning !== undefined) delta = { reasoning_content: p.reasoning };
    else if (p.text !== undefined) delta = { content: p.text };
    else {
      const [id, name, args] = p.call;
      delta = { tool_calls: [{ index: calls++, id, type: "function",
        function: { name, arguments: JSON.stringify(args) } }] };
    }
    body.push(sse(chunk(delta), delay));
    delay = 0;
  }
  body.push(sse(chunk({}, calls ? "tool_calls" : "stop"), delay));
  if (usage) {
    const [prompt, completion, cached] = usage;
    body.push(sse({ id: "c", object: "chat.completion.chunk", created: 0, model: "scripted", choices: [],
      usage: { prompt_tokens: prompt, completion_tokens: completion, total_tokens: prompt + completion,
               prompt_tokens_details: { cached_tokens: cached || 0 } } }));
  }
  body.push({ data: "data: [DONE]\n\n" });
  return { status: 200, headers: [["Content-Type", "text/event-stream"]], framing: "chunked", body };
}

export const text = (t, usage) => answer([{ text: t }], usage);
export const call = (id, name, args) => answer([{ call: [id, name, args] }]);

// ---- One set-up: temporary home, model server, program -------------------------------
export class Setup {
  /// responses: the model's answers in order; config: extra lines of config.toml (top
  /// level, before the provider table); provider: extra lines of the provider table.
  constructor({ responses = [], config = "", provider = "" } = {}) {
    this.root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "tw-serve-web-")));
    this.home = path.join(this.root, "home");
    this.configDir = path.join(this.home, ".config", "tarnwick");
    this.project = path.join(this.root, "project");
    for (const d of [this.configDir, path.join(this.home, ".cache"), path.join(this.project, ".git")]) {
      fs.mkdirSync(d, { recursive: true });
    }
    this.responses = responses;
    this.config = config;
    this.provider = provider;
    this.modelLog = path.join(this.root, "model.log");
    this.children = [];
    this.starts = 0;
  }

  async startModel() {
    fs.writeFileSync(path.join(this.root, "script.json"),
      JSON.stringify({ path: "/v1/chat/completions", responses: this.responses, gets: [] }));
    const portFile = path.join(this.root, "model.port");
    const child = spawn(scriptedTool, ["--script", path.join(this.root, "script.json"), "--port-file", portFile,
      "--log", this.modelLog, "--lifetime", "600"], { stdio: ["ignore", "inherit", "inherit"] });
    this.children.push(child);
    this.modelPort = Number(await until(() => fs.existsSync(portFile) && fs.readFileSync(portFile, "utf8").trim(),
      "the scripted model server"));
    fs.writeFileSync(path.join(this.configDir, "config.toml"), `default_model = "local"
${this.config}

[[providers]]
name = "local"
kind = "openai"
base_url = "http://127.0.0.1:${this.modelPort}/v1"
model = "m"
api_key_env = "TW_WEB_KEY"
${this.provider}

[codegraph]
enabled = false

[lsp]
enabled = false
`);
  }

  env() {
    const env = { HOME: this.home, XDG_CONFIG_HOME: path.join(this.home, ".config"),
      XDG_CACHE_HOME: path.join(this.home, ".cache"), LANG: "C.UTF-8", NO_COLOR: "1",
      PATH: process.env.PATH, TW_WEB_KEY: "sk" };
    for (const k of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"]) {
      if (process.env[k]) env[k] = process.env[k];
    }
    return env;
  }

  /// Starts `tarnwick serve` on addr (a free loopback port by default) and reads the
  /// port from its "serve: listening" log line.
  async startServe(addr = "127.0.0.1:0") {
    if (!this.modelPort) await this.startModel();
    const errFile = path.join(this.root, `serve${++this.starts}.err`);
    const err = fs.openSync(errFile, "w");
    const child = spawn(binary, ["serve", "--addr", addr], { cwd: this.project, env: this.env(),
      stdio: ["ignore", "ignore", err] });
    fs.closeSync(err);
    this.children.push(child);
    this.serve = child;
    this.serveExit = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
    const exitedEarly = this.serveExit.then((r) => {
      throw new Error(`tarnwick serve exited (${JSON.stringify(r)}): ${fs.readFileSync(errFile, "utf8")}`);
    });
    const listening = until(() => {
      const m = /serve: listening"? addr=127\.0\.0\.1:(\d+)/.exec(fs.readFileSync(errFile, "utf8"));
      return m && Number(m[1]);
    }, "the serve: listening log line", 30000);
    this.port = await Promise.race([listening, exitedEarly]);
    exitedEarly.catch(() => {});
    this.url = `http://127.0.0.1:${this.port}`;
    return this.url;
  }

  async stopServe() {
    this.serve.kill("SIGTERM");
    return this.serveExit;
  }

  /// The chat requests the model server received, as parsed JSON bodies.
  modelRequests() {
    if (!fs.existsSync(this.modelLog)) return [];
    return fs.readFileSync(this.modelLog, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
      .filter((r) => r.method === "POST").map((r) => ({ ...r, json: JSON.parse(r.body) }));
  }

  async get(route) {
    const r = await fetch(this.url + route);
    return r.json();
  }

  async close() {
    for (const c of this.children) {
      if (c.exitCode === null && c.signalCode === null) {
        const gone = new Promise((r) => c.on("exit", r));
        c.kill("SIGTERM");
        await Promise.race([gone, pause(10000)]);
        if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
      }
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// ---- The browser ---------------------------------------------------------------------
let browser;

export async function launch() {
  const chromium = await loadDriver();
  browser = await chromium.launch({ executablePath: kBrowser, args: ["--no-sandbox"] });
  return browser;
}

export async function shutdown() {
  if (browser) await browser.close();
}

/// A page on url in a new context. Requests to any origin but the allowed ones are
/// aborted and kept in page.outside; CSP violations the page reports are kept in
/// page.violations; POST bodies the page sends are kept in page.posts ({path, body}).
export async function openPage(url, { locale = "en-US", allow = [], before } = {}) {
  const context = await browser.newContext({ locale });
  const origins = new Set([new URL(url).origin, ...allow.map((u) => new URL(u).origin)]);
  const outside = [];
  await context.route((u) => !origins.has(u.origin), (route) => {
    outside.push(route.request().url());
    return route.abort();
  });
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
    // The page's own event stream, kept so that a test can hand it an event the way the
    // server would.
    // Kinds of the events the page received, in order, so a test can wait for one.
    window.__kinds = [];
    const Real = window.EventSource;
    window.EventSource = function (...args) {
      const es = new Real(...args);
      window.__stream = es;
      es.addEventListener("message", (m) => {
        try { window.__kinds.push(JSON.parse(m.data).kind); } catch { /* not ours to judge */ }
      });
      return es;
    };
    window.EventSource.prototype = Real.prototype;
    Object.assign(window.EventSource, { CONNECTING: 0, OPEN: 1, CLOSED: 2 });
  });
  const page = await context.newPage();
  page.outside = outside;
  page.posts = [];
  page.consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") page.consoleErrors.push(m.text()); });
  page.on("pageerror", (e) => page.consoleErrors.push(String(e)));
  page.on("request", (r) => {
    if (r.method() === "POST") page.posts.push({ path: new URL(r.url()).pathname, body: r.postData() || "" });
  });
  if (before) await before(page, context);
  await page.goto(url);
  // Connected: the stream is open and the first status has been drawn.
  await page.waitForFunction(() => window.__stream && window.__stream.readyState === 1, null, { timeout: 20000 });
  page.done = () => context.close();
  return page;
}

/// How many events of kind the page has received.
export function received(page, kind) {
  return page.evaluate((k) => window.__kinds.filter((x) => x === k).length, kind);
}

/// Posts seen so far on route path, bodies parsed.
export function posted(page, route) {
  return page.posts.filter((p) => p.path === route).map((p) => (p.body ? JSON.parse(p.body) : null));
}

/// Hands the page one wire event through its own stream object.
export async function emit(page, ev) {
  await emitRaw(page, JSON.stringify(ev));
}

export async function emitRaw(page, data) {
  await page.evaluate((d) => window.__stream.dispatchEvent(new MessageEvent("message", { data: d })), data);
}

/// A plain local site on another origin (another port of the loopback address).
export async function otherSite(html) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(html);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}
