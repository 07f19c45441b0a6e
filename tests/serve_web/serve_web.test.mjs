// The page of `tarnwick serve` as a user meets it: the built program against the scripted
// model server, the page in headless Chromium, nothing loaded from another origin.
//
// usage: node serve_web.test.mjs <tarnwick> <scripted_server_tool>
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { answer, call, emit, emitRaw, launch, openPage, otherSite, posted, received, Setup, shutdown, text, until } from "./harness.mjs";

before(launch);
after(shutdown);

// Runs body with a fresh set-up and page; checks on the way out that the page asked no
// other origin for anything and reported no policy violation.
async function withPage(options, body) {
  const setup = new Setup(options);
  let page;
  try {
    const url = await setup.startServe();
    page = await openPage(url, options);
    await body({ setup, page, url });
    assert.deepEqual(page.outside, [], "requests to another origin");
    assert.deepEqual(await page.evaluate(() => window.__violations), [], "CSP violations");
    assert.deepEqual(page.consoleErrors.filter((e) => /Content Security Policy|Refused/.test(e)), []);
  } finally {
    if (page) await page.done();
    await setup.close();
  }
}

// Turns YOLO on from the page and waits until the server has it.
async function yolo(setup, page) {
  await page.click("#yoloBtn");
  await until(async () => (await setup.get("/status")).toolApprovalMode === "yolo", "YOLO on");
}

// Types a line and sends it with Enter; remembers how many turns had ended before.
async function prompt(page, line) {
  page.turnsBefore = await received(page, "turn_done");
  await page.fill("#input", line);
  await page.press("#input", "Enter");
}

// Waits until the turn of the last prompt has ended and the page shows no turn running.
async function turnEnded(page) {
  await until(async () => (await received(page, "turn_done")) > page.turnsBefore, "the turn's end", 30000);
  await page.waitForFunction(() => !document.getElementById("sendBtn").hidden &&
    document.getElementById("stopBtn").hidden, null, { timeout: 20000 });
}

const textOf = (page, sel) => page.locator(sel).allTextContents();

describe("a prompt", () => {
  test("streams reasoning, answer, tool card, usage and turn end with the money forms", async () => {
    await withPage({
      provider: 'price = { cache_hit = 0.0, input = 0.0, output = 1.23, currency = "usd" }\n',
      responses: [
        answer([{ reasoning: "weighing the files" }, { text: "Looking." },
                { call: ["c1", "read_file", { path: "notes.txt" }] }], [500, 1000, 0]),
        text("All read.", [400, 600, 300]),
      ],
    }, async ({ setup, page }) => {
      fs.writeFileSync(path.join(setup.project, "notes.txt"), "the notes body\n");
      await prompt(page, "  read the notes  ");
      await turnEnded(page);
      const assistant = page.locator(".msg.assistant").first();
      // The reasoning block comes first and is collapsed.
      assert.equal(await assistant.locator(".reason-toggle").textContent(), "▶ Thinking...");
      assert.equal(await assistant.locator(".reason").isHidden(), true);
      assert.equal(await assistant.locator(".reason").textContent(), "weighing the files");
      await assistant.locator(".reason-toggle").click();
      assert.equal(await assistant.locator(".reason").isVisible(), true);
      assert.equal(await assistant.locator(".answer").textContent(), "Looking.");
      // The card: name, arguments, a check mark and the tool's output.
      const card = page.locator('.card[data-tool-id="c1"]');
      assert.equal(await card.locator(".name").textContent(), "read_file");
      assert.equal(await card.locator(".args").textContent(), '{"path":"notes.txt"}');
      assert.equal(await card.locator(".icon").textContent(), "✓");
      assert.match(await card.locator(".card-body").textContent(), /the notes body/);
      assert.equal(await page.locator(".msg.assistant .answer").nth(1).textContent(), "All read.");
      // Every cursor is gone once the turn ended.
      assert.equal(await page.locator(".cursor").count(), 0);
      // Usage strips: thousands with k, the cache rate, the cost in dollars below 1.
      const strips = await textOf(page, '[data-role="usage"]');
      assert.equal(strips.length, 2);
      assert.equal(strips[0], "Total 1.5kIn 500Out 1k$0.0012");
      assert.equal(strips[1], "Total 1kIn 400Out 600Cache 75%$0.0007");
      // The page's own cost total in the sidebar and in the stats dialog.
      assert.equal(await page.textContent("#figCost"), "$0.0020");
      await page.click("#actStats");
      assert.equal(await page.textContent("#stCost"), "$0.0020");
      assert.equal(await page.textContent("#stTokens"), "2.5k");
      await page.click("#statsClose");
      // The user line went out trimmed, after the modes.
      assert.deepEqual(page.posts.map((p) => p.path).slice(0, 3).sort(), ["/plan", "/submit", "/tool-approval-mode"]);
      assert.deepEqual(posted(page, "/submit"), [{ input: "read the notes" }]);
      assert.equal(await page.textContent(".msg.user"), "›read the notes");
      assert.equal(await page.textContent("#stateText"), "Ready");
    });
  });

  test("shows yuan with two decimals and a failed turn with its error", async () => {
    await withPage({
      provider: 'price = { cache_hit = 0.0, input = 0.0, output = 12500.0 }\n',
      responses: [text("pricey", [0, 1000, 0]),
        { status: 401, headers: [["Content-Type", "application/json"]],
          body: [{ data: JSON.stringify({ error: { message: "bad key", type: "invalid_request_error" } }) }] }],
    }, async ({ page }) => {
      await prompt(page, "one");
      await turnEnded(page);
      assert.match((await textOf(page, '[data-role="usage"]'))[0], /¥12\.50$/);
      assert.equal(await page.textContent("#figCost"), "¥12.50");
      // The model refuses the second request.
      await prompt(page, "two");
      await page.waitForSelector(".turn-err", { timeout: 30000 });
      assert.match(await page.textContent(".turn-err"), /^✗ .+/);
    });
  });
});

describe("approval cards", () => {
  test("write_file offers Edit twice; a grants for the session and the file is written", async () => {
    await withPage({
      responses: [call("w1", "write_file", { path: "out.txt", content: "hello\n" }), text("written")],
    }, async ({ setup, page }) => {
      await prompt(page, "write it");
      const card = page.locator(".approval");
      await card.waitFor();
      assert.equal(await card.locator("h3").textContent(), "Approval Required");
      assert.match(await card.locator(".what").textContent(), /^write_file — /);
      assert.deepEqual(await card.locator("button").evaluateAll((bs) => bs.map((b) => b.dataset.choice)),
        ["Y", "A", "P", "N"]);
      assert.equal(await card.locator('[data-choice="A"]').textContent(), "AAllow for session: Edit");
      assert.equal(await card.locator('[data-choice="P"]').textContent(), "PAlways allow (save): Edit");
      await page.keyboard.press("a");
      await until(() => posted(page, "/approve").length === 1, "the approval post");
      const body = page.posts.find((p) => p.path === "/approve").body;
      const id = JSON.parse(body).id;
      assert.ok(id);
      assert.equal(body, JSON.stringify({ id, allow: true, session: true, persist: false }));
      assert.equal(await card.count(), 0);
      await until(() => fs.existsSync(path.join(setup.project, "out.txt")), "the written file");
      assert.equal(fs.readFileSync(path.join(setup.project, "out.txt"), "utf8"), "hello\n");
      await turnEnded(page);
    });
  });

  test("npm run build names its prefix rule in both labels; n denies", async () => {
    await withPage({
      responses: [call("b1", "bash", { command: "npm run build" }), text("denied then")],
    }, async ({ page }) => {
      await prompt(page, "build");
      const card = page.locator(".approval");
      await card.waitFor();
      assert.equal(await card.locator('[data-choice="A"] .rule').textContent(), "Bash(npm run build:*)");
      assert.equal(await card.locator('[data-choice="P"] .rule').textContent(), "Bash(npm run build:*)");
      // Typing in the prompt box does not answer the card.
      await page.focus("#input");
      await page.keyboard.type("n");
      assert.equal(await card.count(), 1);
      await page.fill("#input", "");
      await card.focus();
      await page.keyboard.press("4");
      await until(() => posted(page, "/approve").length === 1, "the denial");
      const [denial] = posted(page, "/approve");
      assert.deepEqual({ ...denial, id: "" }, { id: "", allow: false, session: false, persist: false });
      await turnEnded(page);
    });
  });

  test("exit_plan_mode offers allow and deny only", async () => {
    await withPage({ responses: [text("Plan: do the thing.")] }, async ({ setup, page }) => {
      await page.click("#planBtn");
      await until(async () => (await setup.get("/status")).plan === true, "plan mode");
      await prompt(page, "plan it");
      const card = page.locator(".approval");
      await card.waitFor();
      assert.match(await card.locator(".what").textContent(), /^exit_plan_mode/);
      assert.deepEqual(await card.locator("button").evaluateAll((bs) => bs.map((b) => b.dataset.choice)), ["Y", "N"]);
      // The session and saved keys do nothing here.
      await page.keyboard.press("a");
      await page.keyboard.press("p");
      assert.equal(await card.count(), 1);
      await page.keyboard.press("Escape");
      await until(() => posted(page, "/approve").length === 1, "the denial");
      assert.equal(posted(page, "/approve")[0].allow, false);
      await turnEnded(page);
    });
  });
});

test("a question card sends the chosen option, which reaches the model", async () => {
  await withPage({
    responses: [
      call("q1", "ask", { questions: [{ header: "Lib", question: "Which one?",
        options: [{ label: "alpha", description: "the first" }, { label: "beta" }] }] }),
      text("thanks"),
    ],
  }, async ({ setup, page }) => {
    await prompt(page, "ask me");
    const card = page.locator(".question");
    await card.waitFor();
    assert.equal(await card.locator(".prompt").textContent(), "Which one?");
    assert.equal(await card.locator(".submit").isDisabled(), true);
    await card.locator("button", { hasText: "beta" }).click();
    assert.equal(await card.locator(".submit").isDisabled(), false);
    await card.locator(".submit").click();
    await turnEnded(page);
    const [answerPost] = posted(page, "/answer");
    assert.equal(answerPost.answers.length, 1);
    assert.deepEqual(answerPost.answers[0].selected, ["beta"]);
    const second = setup.modelRequests()[1];
    const toolMessage = second.json.messages.find((m) => m.role === "tool");
    assert.match(JSON.stringify(toolMessage.content), /beta/);
  });
});

test("markup in answers and tool output stays text", async () => {
  const img = '<img src=x onerror="window.__x=1">';
  await withPage({
    responses: [
      answer([{ text: `look ${img}` }, { call: ["r1", "read_file", { path: "evil.html" }] }]),
      text("<b>bold</b>"),
    ],
  }, async ({ setup, page }) => {
    fs.writeFileSync(path.join(setup.project, "evil.html"), "<script>window.__x=2</script>\n");
    await yolo(setup, page);
    await prompt(page, `say ${img}`);
    await turnEnded(page);
    assert.equal(await page.locator(".msg.assistant .answer").first().textContent(), `look ${img}`);
    assert.match(await page.locator('.card[data-tool-id="r1"] .card-body').textContent(),
      /<script>window\.__x=2<\/script>/);
    assert.equal(await page.locator(".msg.assistant .answer").nth(1).textContent(), "<b>bold</b>");
    assert.equal(await page.locator(".msg.user").textContent(), `›say ${img}`);
    assert.equal(await page.evaluate(() => document.querySelectorAll("img").length), 0);
    assert.equal(await page.evaluate(() => document.querySelectorAll("script").length), 1);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#messages b").length), 0);
    assert.equal(await page.evaluate(() => window.__x), undefined);
  });
});

test("a page of another origin that frames the page gets nothing of it", async () => {
  const setup = new Setup();
  let site;
  let page;
  try {
    const url = await setup.startServe();
    site = await otherSite(`<!doctype html><iframe id="f" src="${url}/"></iframe>`);
    page = await openPage(url, { allow: [site.url] });
    await page.goto(site.url);
    const frame = await until(() => page.frames().find((f) => f !== page.mainFrame()), "the frame");
    await until(async () => {
      try { await frame.waitForLoadState("load", { timeout: 500 }); return true; } catch { return false; }
    }, "the frame settling");
    // The frame holds an error document, not the page (which carries data-lang).
    const drawn = await frame.evaluate(() => !!document.querySelector("[data-lang]") ||
      document.title === "tarnwick").catch(() => false);
    assert.equal(drawn, false);
    assert.notEqual(frame.url(), `${url}/`);
    assert.deepEqual(page.outside, []);
  } finally {
    if (page) await page.done();
    if (site) await site.close();
    await setup.close();
  }
});

describe("modes", () => {
  test("buttons, Shift+Tab and Ctrl+Y post and then follow the status", async () => {
    await withPage({}, async ({ setup, page }) => {
      const lit = (id) => page.evaluate((i) => document.getElementById(i).classList.contains("lit"), id);
      await page.click("#autoBtn");
      await until(async () => (await setup.get("/status")).toolApprovalMode === "auto", "auto mode");
      assert.deepEqual(posted(page, "/tool-approval-mode"), [{ mode: "auto" }]);
      await until(async () => await lit("autoBtn"), "Auto lit");

      await page.focus("#input");
      await page.keyboard.press("Shift+Tab");
      await until(async () => (await setup.get("/status")).plan === true, "plan on");
      assert.deepEqual(posted(page, "/plan"), [{ on: true }]);
      await until(async () => await lit("planBtn"), "Plan lit");

      await page.keyboard.press("Control+y");
      await until(async () => (await setup.get("/status")).toolApprovalMode === "yolo", "yolo");
      await until(async () => (await lit("yoloBtn")) && !(await lit("autoBtn")), "YOLO lit");
      await page.keyboard.press("Control+y");
      await until(async () => (await setup.get("/status")).toolApprovalMode === "auto", "back to auto");
      assert.deepEqual(posted(page, "/tool-approval-mode"), [{ mode: "auto" }, { mode: "yolo" }, { mode: "auto" }]);
      await until(async () => (await lit("autoBtn")) && !(await lit("yoloBtn")), "Auto lit again");

      await page.click("#yoloBtn");
      await until(async () => (await setup.get("/status")).toolApprovalMode === "yolo", "yolo by button");
      await page.click("#planBtn");
      await until(async () => (await setup.get("/status")).plan === false, "plan off by button");
      // Each change was followed by a fresh status.
      await until(async () => (await lit("yoloBtn")) && !(await lit("planBtn")), "buttons follow the status");
    });
  });
});

describe("rewind", () => {
  test("two Escapes in an empty box without checkpoints say so", async () => {
    await withPage({}, async ({ page }) => {
      await page.focus("#input");
      await page.keyboard.press("Escape");
      await page.keyboard.press("Escape");
      await page.locator(".notice", { hasText: "No checkpoints available." }).waitFor();
      assert.equal(await page.isHidden("#rewindOverlay"), true);
    });
  });

  test("with a checkpoint, Enter then b rewinds code and conversation", async () => {
    await withPage({
        responses: [call("w1", "write_file", { path: "made.txt", content: "new\n" }), text("made")],
    }, async ({ setup, page }) => {
      await yolo(setup, page);
      await prompt(page, "make a file");
      await turnEnded(page);
      assert.ok(fs.existsSync(path.join(setup.project, "made.txt")));
      const checkpoints = await setup.get("/checkpoints");
      assert.ok(checkpoints.length >= 1, "a checkpoint");
      await page.focus("#input");
      await page.keyboard.press("Escape");
      await page.keyboard.press("Escape");
      await page.waitForSelector("#rewindOverlay:not([hidden])");
      assert.equal(await page.textContent("#rewindTitle"), "Rewind — Select Turn");
      assert.match(await page.textContent("#rewindList li.sel"), /^#\d+make a file1 files$/);
      await page.keyboard.press("Enter");
      assert.equal(await page.textContent("#rewindTitle"), `Turn ${checkpoints[0].turn} — Select Action`);
      assert.equal((await textOf(page, "#rewindList li")).length, 6);
      // Escape steps back to the first stage, Enter forward again.
      await page.keyboard.press("Escape");
      assert.equal(await page.textContent("#rewindTitle"), "Rewind — Select Turn");
      await page.keyboard.press("Enter");
      await page.keyboard.press("b");
      await until(() => posted(page, "/rewind").length === 1, "the rewind post");
      assert.deepEqual(posted(page, "/rewind"), [{ turn: checkpoints[0].turn, scope: "both" }]);
      assert.equal(await page.isHidden("#rewindOverlay"), true);
      await until(() => !fs.existsSync(path.join(setup.project, "made.txt")), "the file rewound");
    });
  });
});

test("sessions: titles, resume with history, delete after confirmation", async () => {
  await withPage({ responses: [text("alpha answer"), text("beta answer")] }, async ({ page }) => {
    await prompt(page, "alpha question");
    await turnEnded(page);
    await page.click("#actNew");
    await page.waitForSelector("#welcome:not([hidden])");
    await prompt(page, "beta question");
    await turnEnded(page);
    await page.click("#actNew");
    await page.waitForSelector("#welcome:not([hidden])");
    await until(async () => (await textOf(page, "#sessions .title")).length === 2, "two sessions listed");
    assert.deepEqual(await textOf(page, "#sessions .title"), ["beta question", "alpha question"]);
    assert.deepEqual(await textOf(page, "#sessions .turns"), ["1 turns", "1 turns"]);

    await page.locator("#sessions li", { hasText: "alpha question" }).click();
    await page.locator(".msg.assistant", { hasText: "alpha answer" }).waitFor();
    assert.deepEqual(await textOf(page, ".msg.user"), ["›alpha question"]);
    await until(async () => (await page.getAttribute("#sessions li:has-text('alpha question')", "class")) === "current",
      "alpha current");

    const row = page.locator("#sessions li", { hasText: "beta question" });
    const asked = [];
    page.once("dialog", (d) => { asked.push(d.message()); d.dismiss(); });
    await row.hover();
    await row.locator(".del").click();
    await until(() => asked.length === 1, "the refused confirmation");
    page.once("dialog", (d) => { asked.push(d.message()); d.accept(); });
    await row.hover();
    await row.locator(".del").click();
    await until(() => asked.length === 2, "the accepted confirmation");
    assert.deepEqual(asked, ["Delete this session?", "Delete this session?"]);
    await until(async () => (await textOf(page, "#sessions .title")).length === 1, "the list reloaded");
    assert.deepEqual(await textOf(page, "#sessions .title"), ["alpha question"]);
    // Only the accepted confirmation posted.
    assert.equal(posted(page, "/delete-session").length, 1);
    assert.match(posted(page, "/delete-session")[0].name, /\S/);
  });
});

describe("language", () => {
  test("unset language follows a Chinese browser", async () => {
    await withPage({ locale: "zh-CN" }, async ({ page }) => {
      assert.equal(await page.getAttribute("#input", "placeholder"), "给 tarnwick 发消息...  / 查看命令");
      assert.equal(await page.textContent("#actNew"), "新会话");
      assert.equal(await page.getAttribute("#planBtn", "title"), "计划模式（只读）");
      assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");
    });
  });

  test("language en stays English whatever the browser says", async () => {
    await withPage({ locale: "zh-CN", config: '\n[desktop]\nlanguage = "en"\n' }, async ({ page }) => {
      assert.equal(await page.getAttribute("#input", "placeholder"), "Message tarnwick...  / for commands");
      assert.equal(await page.textContent("#actNew"), "New Session");
      assert.equal(await page.evaluate(() => document.body.innerText.includes("__(")), false);
      // The sidebar gives way below 768 pixels.
      await page.setViewportSize({ width: 767, height: 600 });
      assert.equal(await page.isHidden("#sidebar"), true);
      await page.setViewportSize({ width: 768, height: 600 });
      assert.equal(await page.isVisible("#sidebar"), true);
    });
  });
});

describe("edge cases", () => {
  test("drawing limits: stale results, long output, long progress", async () => {
    await withPage({}, async ({ page }) => {
      const tool = (kind, t) => emit(page, { kind, tool: { name: "bash", readOnly: false, ...t } });
      await emit(page, { kind: "turn_started" });
      await tool("tool_dispatch", { id: "old", args: "x".repeat(200) });
      await emit(page, { kind: "turn_done" });
      await emit(page, { kind: "turn_started" });
      await tool("tool_result", { id: "old", output: "late output" });
      const old = page.locator('.card[data-tool-id="old"]');
      assert.equal((await old.locator(".args").textContent()).length, 80);
      assert.equal(await old.locator(".icon").textContent(), "◌");
      assert.equal(await old.locator(".card-body").textContent(), "");

      const long = "a".repeat(1999) + "b" + "c".repeat(500);
      await tool("tool_dispatch", { id: "long" });
      await tool("tool_result", { id: "long", output: long });
      const body = await page.locator('.card[data-tool-id="long"] .card-body').textContent();
      assert.equal(body, long.slice(0, 2000) + "\n...[truncated]");

      await tool("tool_dispatch", { id: "prog" });
      for (let i = 0; i < 5; i++) await tool("tool_progress", { id: "prog", output: String(i).repeat(1000) });
      const prog = page.locator('.card[data-tool-id="prog"] .card-body');
      assert.equal(await prog.isVisible(), true);
      assert.equal(await prog.textContent(), "2".repeat(1000) + "3".repeat(1000) + "4".repeat(1000));

      await emit(page, { kind: "notice", level: "warn", text: "careful" });
      assert.equal(await page.textContent(".notice.warn"), "! careful");
      // A cost past the largest double parses as Infinity: the money form shows a dash.
      await emitRaw(page, '{"kind":"usage","usage":{"promptTokens":1,"completionTokens":1,"totalTokens":2,' +
        '"cacheHitTokens":0,"cacheMissTokens":1,"sessionCacheHitTokens":0,"sessionCacheMissTokens":0,' +
        '"cost":1e400,"currency":"usd"}}');
      assert.equal(await page.locator('[data-role="usage"] .cost').textContent(), "—");
      assert.equal(await page.textContent("#figCost"), "—");
      await emit(page, { kind: "compaction_done", compaction: { messages: 12, summary: "short story" } });
      const box = page.locator(".box.compaction");
      assert.equal(await box.locator("div").first().textContent(), "⊜ Compacted · 12 messages");
      assert.equal(await box.locator(".summary").isHidden(), true);
      await box.click();
      assert.equal(await box.locator(".summary").textContent(), "short story");
      await emit(page, { kind: "turn_done", err: "boom" });
      assert.equal(await page.textContent(".turn-err"), "✗ boom");
    });
  });

  test("context fills of 90 and 97 per cent take the warning and danger colours", async () => {
    await withPage({
      provider: "context_window = 1000\n",
      // No compaction at these fills: the test is about the bar alone.
      config: "[agent]\ncompact_ratio = 0.99\ncompact_force_ratio = 0.995\n",
      responses: [text("one", [900, 10, 0]), text("two", [970, 10, 0])],
    }, async ({ page }) => {
      const fill = () => page.evaluate(() => {
        const f = document.getElementById("ctxFill");
        return { width: f.style.width, color: getComputedStyle(f).backgroundColor };
      });
      const colour = (v) => page.evaluate((name) => {
        const probe = document.createElement("div");
        probe.style.color = getComputedStyle(document.documentElement).getPropertyValue(name);
        document.body.append(probe);
        const c = getComputedStyle(probe).color;
        probe.remove();
        return c;
      }, v);
      await prompt(page, "first");
      await turnEnded(page);
      await until(async () => (await fill()).width === "90%", "90 per cent");
      assert.equal((await fill()).color, await colour("--warn"));
      await prompt(page, "second");
      await turnEnded(page);
      await until(async () => (await fill()).width === "97%", "97 per cent");
      assert.equal((await fill()).color, await colour("--danger"));
      assert.equal(await page.textContent("#ctxUsed"), "970 tok");
      assert.equal(await page.textContent("#ctxWindow"), "1k tok");
    });
  });

  test("Enter during a turn still posts; Escape cancels the turn", async () => {
    await withPage({ responses: [answer([{ text: "slow start" }, { delay: 60000 }, { text: "never" }])] },
      async ({ page }) => {
        await prompt(page, "go slowly");
        await page.locator(".answer", { hasText: "slow start" }).waitFor();
        assert.equal(await page.isVisible("#stopBtn"), true);
        await prompt(page, "while running");
        await until(() => posted(page, "/submit").length === 2, "the second submit");
        assert.deepEqual(posted(page, "/submit")[1], { input: "while running" });
        assert.deepEqual(await textOf(page, ".msg.user"), ["›go slowly", "›while running"]);
        await page.keyboard.press("Escape");
        await until(() => posted(page, "/cancel").length === 1, "the cancel");
        await turnEnded(page);
      });
  });
});

test("reconnect: a stopped server shows it, a new one on the same port brings Connected back", async () => {
  const setup = new Setup();
  let page;
  try {
    const url = await setup.startServe();
    page = await openPage(url);
    assert.equal(await page.textContent("#stateText"), "Connected");
    const port = setup.port;
    await setup.stopServe();
    await page.waitForFunction(() => ["Reconnecting...", "Disconnected"]
      .includes(document.getElementById("stateText").textContent), null, { timeout: 20000 });
    assert.equal(await page.getAttribute("#connDot", "class"), "dot off");
    await setup.startServe(`127.0.0.1:${port}`);
    await page.waitForFunction(() => document.getElementById("stateText").textContent === "Connected",
      null, { timeout: 30000 });
    assert.equal(await page.getAttribute("#connDot", "class"), "dot on");
    assert.deepEqual(page.outside, []);
  } finally {
    if (page) await page.done();
    await setup.close();
  }
});

test("figure: scripted answer start to its text in the page", async () => {
  await withPage({ responses: [text("FIGURE-MARK")] }, async ({ setup, page }) => {
    let seen = 0n;
    await page.exposeFunction("__markSeen", () => { if (!seen) seen = process.hrtime.bigint(); });
    await page.evaluate(() => {
      new MutationObserver(() => {
        if (document.getElementById("messages").textContent.includes("FIGURE-MARK")) window.__markSeen();
      }).observe(document.getElementById("messages"), { childList: true, subtree: true, characterData: true });
    });
    await prompt(page, "measure");
    await until(() => seen > 0n, "the marked text");
    const started = BigInt(setup.modelRequests()[0].mono_ns);
    const ms = Number(seen - started) / 1e6;
    assert.ok(ms > 0);
    console.log(`figure: scripted answer start to text in the page: ${ms.toFixed(1)} ms`);
    await turnEnded(page);
  });
});
