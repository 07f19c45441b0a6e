// Tool dispatch through whole turns: parallel read-only calls, event order, the checks
// before a call, truncation, evidence, hooks, the context a tool receives and the loop
// guards.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "agent/guards.h"
#include "base/text.h"
#include "fixture.h"
#include "jobs/jobs.h"

namespace tarnwick::agent {
namespace {

using namespace testing_fakes;
using testsupport::ScriptedCall;
using testsupport::TextAnswer;
using testsupport::ToolAnswer;
using K = event::Kind;

/// Counts how many calls run at once. Each call holds on until `together` calls run at
/// once (or all `total` have started), however long a loaded machine takes to start them;
/// then it lingers a moment for one call more, so a dispatcher that allowed more than
/// `together` at once would show a higher peak.
struct Concurrency {
  // Guards every counter and the thread list, and is also the mutex the `cv` waits use; the writer
  // in the slicing test takes it to read `active` at a single moment.
  std::mutex mu;
  std::condition_variable cv;
  // `active` counts calls inside `run` right now, `entered` counts every call that has ever
  // entered, and `peak` is the highest `active` seen. Only `active` goes back down.
  int active = 0;
  int entered = 0;
  int peak = 0;
  // Thread ids in order of entry, so a test can tell which calls ran on the turn thread.
  std::vector<std::thread::id> threads;

  tool::Result run(int together, int total) {
    std::unique_lock lock(mu);
    ++active;
    ++entered;
    // The peak is updated under the lock, so it is the exact maximum and not a sample.
    peak = std::max(peak, active);
    threads.push_back(std::this_thread::get_id());
    // Wakes every waiting call so each one re-checks its condition against the new `peak` and
    // `entered`.
    cv.notify_all();
    // The first hold. With run(8, 9), the first eight calls wait here until all eight are inside
    // at once. The 60-second bound keeps a dispatcher that never starts them all from hanging the
    // test for ever.
    cv.wait_for(lock, std::chrono::seconds(60),
                [&] { return peak >= together || entered >= total; });
    // The second hold lingers up to 300 ms for one more entrant. If the dispatcher let a ninth
    // call in while eight were running, `active` would reach 9 and so would `peak`. Once `entered`
    // reaches `total`, the wait passes at once.
    cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return entered >= total; });
    // This is decremented before returning, so `active` at any moment counts only calls that have
    // not yet left.
    --active;
    return {"done", {}};
  }
};

// Builds n calls named `name` with ids "c0"… and distinct arguments. For example, n = 2 gives c0
// {"i":0} and c1 {"i":1}.
std::vector<provider::ToolCall> Calls(int n, const std::string& name) {
  std::vector<provider::ToolCall> out;
  for (int i = 0; i < n; ++i) out.push_back(Call("c" + std::to_string(i), name, "{\"i\":" + std::to_string(i) + "}"));
  return out;
}

// Allows every tool except two. "refused" gets a plain reason, and "aborted" gets a reason plus a
// canceled error. Each question is logged as name plus ":ro" or ":rw", so tests can see what was
// asked and how each call was classed.
class Gatekeeper : public Gate {
 public:
  GateResult Check(const base::Context&, std::string_view tool, std::string_view,
                   bool readOnly) override {
    // The lock keeps `asked` whole if checks arrive from more than one thread.
    std::lock_guard lock(mu);
    asked.push_back(std::string(tool) + (readOnly ? ":ro" : ":rw"));
    // The reason text reappears in the tool result after "blocked: ", and the result's error field
    // reads "blocked by permission policy".
    if (tool == "refused") return {false, "the user declined this tool call", {}};
    // A canceled error makes the result read "blocked: approval aborted (context canceled)", and
    // its error field reads "blocked: context canceled".
    if (tool == "aborted") return {false, "approval aborted", base::ErrCanceled()};
    return {true, "", {}};
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

// A hook set with three jobs. It records post-tool outputs and sub-agent stop outputs, and it
// blocks two tool names before they run: "hooked" with its own reason, and "hushed" with an empty
// reason.
class Hooks : public ToolHooks {
 public:
  // Reporting no post-LLM hook makes `PostLLMCall` an identity that the turn should not need.
  bool HasPostLLMCall() override { return false; }
  std::string PostLLMCall(const base::Context&, std::string_view r, int) override { return std::string(r); }
  void PostToolUse(const base::Context&, std::string_view tool, std::string_view,
                   std::string_view output) override {
    std::lock_guard lock(mu);
    post.push_back(std::string(tool) + "=" + std::string(output));
  }
  std::string PreCompact(const base::Context&, std::string_view) override { return ""; }
  HookBlock PreToolUse(const base::Context&, std::string_view tool, std::string_view) override {
    if (tool == "hooked") return {true, "no writes on Fridays"};
    // With an empty reason, the result text falls back to "blocked by a PreToolUse hook".
    if (tool == "hushed") return {true, ""};
    return {};
  }
  void SubagentStop(const base::Context&, std::string_view output) override {
    std::lock_guard lock(mu);
    stops.push_back(std::string(output));
  }
  std::mutex mu;
  std::vector<std::string> post;
  std::vector<std::string> stops;
};

// Nine read-only calls form one parallel batch. The cap shows as a peak of exactly 8. Every final
// dispatch event comes before any result, and both follow call order.
TEST(DispatchTest, NineReadOnlyCallsRunAtMostEightAtOnceAndReportInOrder) {
  Concurrency conc;
  Harness h({ToolAnswer(Calls(9, "slow")), TextAnswer("done")});
  h.Add("slow", true, [&conc](const base::Context&, std::string_view) { return conc.run(8, 9); });
  ASSERT_TRUE(h.Run());
  // A peak of 8 proves two things at once: eight calls did run together (the first hold), and the
  // ninth did not join them (the linger).
  EXPECT_EQ(conc.peak, 8);
  EXPECT_EQ(conc.entered, 9);

  std::vector<std::string> order;
  for (const auto& e : h.sink->Events()) {
    // Partial dispatch events are skipped, so each call adds exactly one "d" entry.
    if (e.Kind == K::kToolDispatch && !e.Tool.Partial) order.push_back("d" + e.Tool.ID);
    if (e.Kind == K::kToolResult) order.push_back("r" + e.Tool.ID);
  }
  std::vector<std::string> want;
  for (int i = 0; i < 9; ++i) want.push_back("dc" + std::to_string(i));
  for (int i = 0; i < 9; ++i) want.push_back("rc" + std::to_string(i));
  EXPECT_EQ(order, want);
  // Results land in the session in call order, whatever order the threads finished in.
  EXPECT_EQ(h.ToolResults(), std::vector<std::string>(9, "done"));
  for (const auto& e : h.sink->OfKind(K::kToolResult)) {
    EXPECT_TRUE(e.Tool.ReadOnly);
    EXPECT_GE(e.Tool.DurationMs, 0);
  }
}

// read_file and grep form one parallel slice, write_file runs alone, and ls, a one-call read
// slice, runs inline on the thread that called Run.
TEST(DispatchTest, SlicesRunWritersAloneAndSingleReadsOnTheTurnThread) {
  Concurrency conc;
  std::atomic<int> writerSawActive{-1};
  Harness h({ToolAnswer({Call("a", "read_file"), Call("b", "grep"), Call("c", "write_file"), Call("d", "ls")}),
             TextAnswer("done")});
  // Both reads share run(2, 2), so each waits until the other is inside. By the time ls runs,
  // `entered` is already 2, so its waits pass at once and it never blocks.
  auto hold = [&conc](const base::Context&, std::string_view) { return conc.run(2, 2); };
  h.Add("read_file", true, hold);
  h.Add("grep", true, hold);
  h.Add("ls", true, hold);
  h.Add("write_file", false, [&](const base::Context&, std::string_view) {
    std::lock_guard lock(conc.mu);
    // Reading `active` under the same mutex gives an exact count. Zero means no read from the
    // slice before it was still running.
    writerSawActive = conc.active;
    return tool::Result{"written", {}};
  });
  ASSERT_TRUE(h.Run());
  EXPECT_EQ(conc.peak, 2);  // the two reads ran together
  EXPECT_EQ(writerSawActive.load(), 0);
  // Three entries: the two parallel reads in either order, then ls.
  ASSERT_EQ(conc.threads.size(), 3u);
  EXPECT_EQ(conc.threads[2], std::this_thread::get_id());  // ls alone, on the turn thread
  // The first read to enter did not run on the turn thread, which shows the two-read slice was
  // handed to workers.
  EXPECT_NE(conc.threads[0], std::this_thread::get_id());
}

TEST(DispatchTest, PartitionTable) {
  tool::Registry reg;
  for (auto [name, ro] : std::vector<std::pair<std::string, bool>>{
           {"read", true}, {"write", false}, {"todo_write", true}, {"complete_step", true}}) {
    reg.Add(std::make_shared<FakeTool>(name, ro, nullptr));
  }
  auto calls = [](std::vector<std::string> names) {
    std::vector<provider::ToolCall> out;
    for (auto& n : names) out.push_back(Call("x", n));
    return out;
  };
  using B = ToolCallBatch;
  // Worked example: read, read, write, read gives [0,2) in parallel, then [2,3) alone, then [3,4)
  // in parallel.
  EXPECT_EQ(partitionToolCalls(reg, calls({"read", "read", "write", "read"})),
            (std::vector<B>{{0, 2, true}, {2, 3, false}, {3, 4, true}}));
  EXPECT_EQ(partitionToolCalls(reg, calls({"read", "todo_write", "complete_step", "read", "unknown"})),
            (std::vector<B>{{0, 1, true}, {1, 2, false}, {2, 3, false}, {3, 4, true}, {4, 5, false}}));
  // No calls means no batches.
  EXPECT_TRUE(partitionToolCalls(reg, {}).empty());
}

TEST(DispatchTest, HugeResultIsCutWithMarkerAndNotice) {
  Harness h({ToolAnswer({Call("c", "dump")}), TextAnswer("done")});
  // This result is 40,000 bytes. Keeping 16,384 at each end elides 40,000 − 32,768 = 7,232 bytes
  // from the middle.
  std::string big = std::string(20000, 'a') + std::string(20000, 'z');
  h.Add("dump", true, [&big](const base::Context&, std::string_view) { return tool::Result{big, {}}; });
  ASSERT_TRUE(h.Run());
  std::string want = std::string(16384, 'a') +
                     "\n\n…[truncated 7232 of 40000 bytes — rerun with narrower args to see the "
                     "middle]…\n\n" +
                     std::string(16384, 'z');
  // The model's copy in the session holds the cut text, not the full output.
  EXPECT_EQ(h.ToolResults(), (std::vector<std::string>{want}));
  auto ev = h.sink->Events();
  auto it = std::find_if(ev.begin(), ev.end(), [](auto& e) { return e.Kind == K::kToolResult; });
  ASSERT_NE(it, ev.end());
  EXPECT_TRUE(it->Tool.Truncated);
  EXPECT_EQ(it->Tool.Output, want);
  // The notice comes directly after the result event, at info level, with the same byte counts.
  ASSERT_NE(it + 1, ev.end());
  EXPECT_EQ((it + 1)->Kind, K::kNotice);
  EXPECT_EQ((it + 1)->Level, event::Level::kInfo);
  EXPECT_EQ((it + 1)->Text, "tool output truncated: 7232 of 40000 bytes elided");
}

// A tool that cut its own output says where: the turn loop cuts no further, and the model
// and the user see the numbers of the whole output, as if the turn loop had made the cut.
TEST(DispatchTest, AResultTheToolAlreadyCutKeepsItsRealTotal) {
  // Builds a result that the tool cut itself. It holds `head` bytes, the marker, then `tail`
  // bytes, plus an OutputCut recording the head length, marker length and dropped count. The
  // marker's total is head + dropped + tail.
  auto toolCut = [](size_t head, uint64_t dropped, size_t tail) {
    std::string marker = tool::TruncationMarker(dropped, head + dropped + tail);
    return tool::Result{std::string(head, 'a') + marker + std::string(tail, 'z'),
                        {},
                        tool::OutputCut{head, marker.size(), dropped}};
  };
  // The expected marker form; it matches the text the turn loop writes when it does the cut
  // itself.
  auto cutForm = [](const std::string& head, uint64_t dropped, uint64_t total,
                    const std::string& tail) {
    return head + "\n\n…[truncated " + std::to_string(dropped) + " of " + std::to_string(total) +
           " bytes — rerun with narrower args to see the middle]…\n\n" + tail;
  };
  // When a result has an error, its content starts with "error: <message>\n"; this is that line
  // for the third case.
  const std::string errLine = "error: command exited: exit status 1\n";
  struct Case {
    std::string name;
    tool::Result result;
    std::string want;
    std::string notice;
  } cases[] = {
      {"as the tool cut it", toolCut(16384, 7232, 16384),
       cutForm(std::string(16384, 'a'), 7232, 40000, std::string(16384, 'z')),
       "tool output truncated: 7232 of 40000 bytes elided"},
      {"a head the tool stopped short", toolCut(16381, 7235, 16384),
       cutForm(std::string(16381, 'a'), 7235, 40000, std::string(16384, 'z')),
       "tool output truncated: 7235 of 40000 bytes elided"},
      {"with the error line",
       [&] {
         tool::Result r = toolCut(16384, 7232, 16384);
         r.Err = base::NewError("command exited: exit status 1");
         return r;
       }(),
       cutForm(errLine + std::string(16384 - errLine.size(), 'a'), 7232 + errLine.size(),
               40000 + errLine.size(), std::string(16384, 'z')),
       "tool output truncated: " + std::to_string(7232 + errLine.size()) + " of " +
           std::to_string(40000 + errLine.size()) + " bytes elided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({ToolAnswer({Call("c", "bash")}), TextAnswer("done")});
    // Copied out so that each harness's lambda owns its own result by value.
    tool::Result result = c.result;
    h.Add("bash", false, [result](const base::Context&, std::string_view) { return result; });
    ASSERT_TRUE(h.Run());
    EXPECT_EQ(h.ToolResults(), (std::vector<std::string>{c.want}));
    auto ev = h.sink->Events();
    auto it = std::find_if(ev.begin(), ev.end(), [](auto& e) { return e.Kind == K::kToolResult; });
    ASSERT_NE(it, ev.end());
    EXPECT_TRUE(it->Tool.Truncated);
    ASSERT_NE(it + 1, ev.end());
    EXPECT_EQ((it + 1)->Kind, K::kNotice);
    EXPECT_EQ((it + 1)->Text, c.notice);
  }
}

TEST(DispatchTest, TruncationTable) {
  std::string euro = "€";  // three bytes
  // 2 + 13,000 × 3 = 39,002 bytes. Byte 16,384 lies inside the euro sign that starts at 16,382, so
  // the head grows to 16,385. The raw tail start, 39,002 − 16,384 = 22,618, lies inside the sign
  // that starts at 22,616, so the tail grows to 16,386.
  std::string multi;       // two ASCII bytes, then 13,000 euro signs: both cuts land inside one
  multi = "xx";
  for (int i = 0; i < 13000; ++i) multi += euro;
  // The emoji takes bytes 16,383 to 16,386. The head end snaps forward to 16,387 and the tail
  // start snaps back to 16,383, so the two ends overlap.
  std::string emoji = std::string(16383, 'a') + "😀" + std::string(16383, 'b');  // 32,770 bytes

  struct Case {
    std::string name;
    std::string text;
    bool cut;
    size_t head, tail;  // bytes kept at each end when cut
  } cases[] = {
      {"exactly 32768", std::string(32768, 'q'), false, 0, 0},
      {"32769", std::string(32769, 'q'), true, 16384, 16384},
      {"cuts inside characters", multi, true, 16385, 16386},
      // The snapped ends would cross: nothing is left out, so nothing is cut.
      {"ends would cross", emoji, false, 0, 0},
  };
  for (auto& c : cases) {
    Truncated t = truncateToolOutput(c.text);
    EXPECT_EQ(t.Cut, c.cut) << c.name;
    if (!c.cut) {
      EXPECT_EQ(t.Text, c.text) << c.name;
      EXPECT_EQ(t.Notice, "") << c.name;
      continue;
    }
    // For example, 39,002 − 16,385 − 16,386 = 6,231 bytes elided in the multi-byte case.
    size_t elided = c.text.size() - c.head - c.tail;
    std::string marker = "\n\n…[truncated " + std::to_string(elided) + " of " +
                         std::to_string(c.text.size()) +
                         " bytes — rerun with narrower args to see the middle]…\n\n";
    EXPECT_EQ(t.Text, c.text.substr(0, c.head) + marker + c.text.substr(c.text.size() - c.tail)) << c.name;
    // Snapping to character boundaries keeps the cut text valid UTF-8.
    EXPECT_TRUE(base::ValidUTF8(t.Text)) << c.name;
    EXPECT_EQ(t.Notice, "tool output truncated: " + std::to_string(elided) + " of " +
                            std::to_string(c.text.size()) + " bytes elided");
  }
}

TEST(DispatchTest, RefusedCallsGetBlockedOrErrorResultsAndTheTurnGoesOn) {
  auto gate = std::make_shared<Gatekeeper>();
  auto hooks = std::make_shared<Hooks>();
  // Call 1 names a tool that is never registered. The others cover gate refusal, gate abort, a
  // hook block with a reason, a hook block without one, and a plain pass.
  Harness h({ToolAnswer({Call("1", "nope"), Call("2", "refused"), Call("3", "aborted"),
                         Call("4", "hooked"), Call("5", "hushed"), Call("6", "fine")}),
             TextAnswer("carried on")},
            AgentOptions{.Gate = gate, .Hooks = hooks});
  std::vector<std::shared_ptr<FakeTool>> ts;
  for (auto n : {"refused", "aborted", "hooked", "hushed", "fine"}) ts.push_back(h.Add(n, false));
  ASSERT_TRUE(h.Run());
  // Every refused call still gets a tool message, one per call and in order, and the text answer
  // that follows shows the turn went on.
  EXPECT_EQ(h.ToolResults(),
            (std::vector<std::string>{
                "error: unknown tool \"nope\"",
                "blocked: the user declined this tool call",
                "blocked: approval aborted (context canceled)",
                "blocked: no writes on Fridays",
                "blocked: blocked by a PreToolUse hook",
                "ok",
            }));
  std::vector<std::string> errs;
  for (auto& e : h.sink->OfKind(K::kToolResult)) errs.push_back(e.Tool.Err);
  // The error fields are fixed categories and not the reasons shown to the model. Gate refusals
  // read "blocked by permission policy", and both hook blocks read the same hook text.
  EXPECT_EQ(errs, (std::vector<std::string>{"unknown tool \"nope\"", "blocked by permission policy",
                                             "blocked: context canceled", "blocked by PreToolUse hook",
                                             "blocked by PreToolUse hook", ""}));
  // Only the allowed call ran, left a receipt and reached the post-tool hook.
  for (size_t i = 0; i + 1 < ts.size(); ++i) EXPECT_EQ(ts[i]->calls, 0);
  EXPECT_EQ(ts.back()->calls, 1);
  EXPECT_EQ(AgentTestPeer::Ledger(*h.agent).Size(), 1u);
  EXPECT_EQ(hooks->post, (std::vector<std::string>{"fine=ok"}));
  // The gate is not asked about unknown tools.
  EXPECT_EQ(gate->asked, (std::vector<std::string>{"refused:rw", "aborted:rw", "hooked:rw", "hushed:rw", "fine:rw"}));
}

// In plan mode a writer is refused before the gate is consulted, so the gate only ever hears about
// the read-only call.
TEST(DispatchTest, PlanModeRefusesWritersBeforeTheGate) {
  auto gate = std::make_shared<Gatekeeper>();
  Harness h({ToolAnswer({Call("1", "write_file"), Call("2", "read_file")}), TextAnswer("plan")},
            AgentOptions{.Gate = gate});
  h.Add("write_file", false);
  h.Add("read_file", true);
  h.agent->SetPlanMode(true);
  ASSERT_TRUE(h.Run());
  // The model gets a long explanation of what to do next, while the result event's error field
  // carries only the short form.
  EXPECT_EQ(h.ToolResults()[0],
            "blocked: \"write_file\" is a writer tool and plan mode is read-only. Keep exploring "
            "with read-only tools, then write your plan as your reply — the user will be asked to "
            "approve it before any changes are made.");
  EXPECT_EQ(h.ToolResults()[1], "ok");
  EXPECT_EQ(h.sink->OfKind(K::kToolResult)[0].Tool.Err, "blocked: plan mode is read-only");
  EXPECT_EQ(gate->asked, (std::vector<std::string>{"read_file:ro"}));
}

// One writer call and two read-only calls that share a parallel batch all throw. Each exception
// becomes that call's own error result, and the turn continues to its answer.
TEST(DispatchTest, ExceptionFromAToolBecomesItsErrorResult) {
  Harness h({ToolAnswer({Call("1", "boom"), Call("2", "boom_ro"), Call("3", "boom_ro")}), TextAnswer("still here")});
  auto thrower = [](const base::Context&, std::string_view) -> tool::Result {
    throw std::runtime_error("kaput");
  };
  h.Add("boom", false, thrower);
  h.Add("boom_ro", true, thrower);
  ASSERT_TRUE(h.Run());
  // The result content ends the error line with "\n", but the error field does not.
  EXPECT_EQ(h.ToolResults(),
            (std::vector<std::string>{"error: tool \"boom\" threw an exception: kaput\n",
                                      "error: tool \"boom_ro\" threw an exception: kaput\n",
                                      "error: tool \"boom_ro\" threw an exception: kaput\n"}));
  EXPECT_EQ(h.sink->OfKind(K::kToolResult)[0].Tool.Err, "tool \"boom\" threw an exception: kaput");
}

TEST(DispatchTest, InvalidJSONFailureGetsTheSchemaAndFirstLineError) {
  // Call 1 has arguments that are not valid JSON, and call 2 has valid ones. Both get the same
  // failing result from the tool.
  Harness h({ToolAnswer({Call("1", "edit", "{oops"), Call("2", "edit", "{}")}), TextAnswer("ok")});
  h.Add("edit", false,
        [](const base::Context&, std::string_view) {
          return tool::Result{"partial\n\n", base::NewError("bad args\nsecond line")};
        },
        R"({"type":"object","properties":{"path":{"type":"string"}}})");
  ASSERT_TRUE(h.Run());
  // Only the call with invalid JSON gets the schema hint. Its trailing blank lines are trimmed to
  // a single "\n" before the hint, while the full multi-line error is kept.
  EXPECT_EQ(h.ToolResults()[0],
            "error: bad args\nsecond line\npartial\nThe arguments were not valid JSON. Re-emit "
            "them exactly per this schema:\n"
            R"({"type":"object","properties":{"path":{"type":"string"}}})");
  // With valid arguments, the failure passes through unchanged: the full error and the output with
  // its two trailing newlines.
  EXPECT_EQ(h.ToolResults()[1], "error: bad args\nsecond line\npartial\n\n");
  // The error field keeps only the first line of a multi-line error.
  EXPECT_EQ(h.sink->OfKind(K::kToolResult)[0].Tool.Err, "bad args");
}

TEST(DispatchTest, PreviewGoesIntoTheDispatchAndThePreEditHook) {
  Harness h({ToolAnswer({Call("1", "edit_file", R"({"path":"a.txt"})")}), TextAnswer("ok")});
  auto t = std::make_shared<PreviewTool>("edit_file", nullptr);
  h.tools->Add(t);
  std::vector<diff::Change> told;
  h.agent->SetPreEditHook([&told](const diff::Change& c) { told.push_back(c); });
  ASSERT_TRUE(h.Run());
  auto d = h.sink->OfKind(K::kToolDispatch);
  // Two dispatch events for one call; the second carries the preview's diff and line counts.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].Tool.Diff, "-a\n+b\n");
  EXPECT_EQ(d[1].Tool.Added, 1);
  EXPECT_EQ(d[1].Tool.Removed, 1);
  EXPECT_FALSE(d[1].Tool.ReadOnly);
  // The pre-edit hook gets the previewed change once, with the path taken from the call.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Path, "a.txt");
}

// A write to a binary file: the tool card shows no diff, yet the checkpoint hook must still
// see the change, or the file could not be restored.
class BinaryPreviewTool : public FakeTool, public tool::Previewer {
 public:
  // Registered as a writer named write_file, so its preview takes the same path as a real write.
  BinaryPreviewTool() : FakeTool("write_file", false, nullptr) {}
  std::expected<diff::Change, base::Error> Preview(std::string_view) override {
    diff::Change c;
    c.Path = "img.bin";
    c.Kind = diff::kKindModify;
    // The explicit length keeps the embedded NUL; built from the literal alone, the string would
    // stop at the '\0'.
    c.OldText = std::string("a\0b", 3);
    c.NewText = std::string("c\0d", 3);
    c.Binary = true;
    return c;
  }
};

TEST(DispatchTest, BinaryPreviewReachesThePreEditHookButNotTheToolCard) {
  Harness h({ToolAnswer({Call("1", "write_file", R"({"path":"img.bin"})")}), TextAnswer("ok")});
  h.tools->Add(std::make_shared<BinaryPreviewTool>());
  std::vector<diff::Change> told;
  h.agent->SetPreEditHook([&told](const diff::Change& c) { told.push_back(c); });
  ASSERT_TRUE(h.Run());
  auto d = h.sink->OfKind(K::kToolDispatch);
  ASSERT_EQ(d.size(), 2u);
  // For a binary change the tool card shows no diff and no line counts.
  EXPECT_EQ(d[1].Tool.Diff, "");
  EXPECT_EQ(d[1].Tool.Added, 0);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].Binary);
  // The hook still receives the raw old bytes, NUL included, and these are what a restore would
  // need.
  EXPECT_EQ(told[0].OldText, std::string("a\0b", 3));
}

class ProfiledTool : public FakeTool, public ProfileResolver {
 public:
  ProfiledTool() : FakeTool("task", false, nullptr) {}
  // Resolves every call, whatever its arguments, to the same profile, so the test can look for it
  // on the dispatch event.
  std::shared_ptr<const event::Profile> ResolveProfile(std::string_view) override {
    return std::make_shared<event::Profile>(event::Profile{"small-model", "low"});
  }
};

TEST(DispatchTest, TaskCallsCarryTheirProfileAndStopHookOnlyInForeground) {
  auto hooks = std::make_shared<Hooks>();
  // Two task calls: the first runs in the foreground, and the second sets run_in_background to
  // true.
  Harness h({ToolAnswer({Call("1", "task", R"({"prompt":"x"})"),
                         Call("2", "task", R"({"prompt":"y","run_in_background":true})")}),
             TextAnswer("ok")},
            AgentOptions{.Hooks = hooks});
  h.tools->Add(std::make_shared<ProfiledTool>());
  ASSERT_TRUE(h.Run());
  auto d = h.sink->OfKind(K::kToolDispatch);
  ASSERT_EQ(d.size(), 4u);
  // The resolved profile is attached to the dispatch event the test inspects.
  ASSERT_NE(d[2].Tool.Profile, nullptr);
  EXPECT_EQ(d[2].Tool.Profile->Model, "small-model");
  // The stop hook fired once, with the foreground call's output; the background call did not fire
  // it.
  EXPECT_EQ(hooks->stops, (std::vector<std::string>{"ok"}));
}

class NoteQueue : public memory::Queue {
 public:
  // Discards every note; the test only compares the queue by pointer identity.
  void QueueMemory(std::string_view) override {}
};

TEST(DispatchTest, ToolsReceiveTheirContextValues) {
  auto jobsManager = jobs::NewManager(nullptr);
  auto queue = std::make_shared<NoteQueue>();
  std::vector<instruction::VerifyCheck> checks = {{"make test", "AGENTS.md", 3}};
  Harness h({ToolAnswer({Call("call-7", "inspect")}), TextAnswer("ok")},
            AgentOptions{.Jobs = jobsManager, .ProjectChecks = checks});
  h.agent->SetMemoryQueue(queue);
  std::shared_ptr<event::Sink> agentSink;
  h.Add("inspect", false, [&](const base::Context& ctx, std::string_view) {
    CallInfo info = CallContext(ctx);
    EXPECT_TRUE(info.Present);
    // The parent id is the id of the tool call being run, and no asker is set because the harness
    // supplies none.
    EXPECT_EQ(info.ParentID, "call-7");
    EXPECT_EQ(info.Asker, nullptr);
    // The sink is saved and compared after the run, so a failure here cannot hide inside the tool.
    agentSink = info.Sink;
    EXPECT_TRUE(evidence::FromContext(ctx));
    const auto* msgs = evidence::SessionMessagesFromContext(ctx);
    EXPECT_TRUE(msgs && msgs->size() == 3u);  // system, user, the assistant's call
    EXPECT_EQ(instruction::FromContext(ctx), checks);
    EXPECT_EQ(jobs::FromContext(ctx), jobsManager);
    EXPECT_EQ(memory::QueueFromContext(ctx), queue);
    // Progress reported through the context becomes a ToolProgress event carrying the call's id.
    tool::ProgressFrom(ctx)("50%");
    return tool::Result{"inspected", {}};
  });
  ASSERT_TRUE(h.Run());
  EXPECT_EQ(agentSink, h.sink);
  auto progress = h.sink->OfKind(K::kToolProgress);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].Tool.ID, "call-7");
  EXPECT_EQ(progress[0].Tool.Output, "50%");
  // A context built outside any tool call carries no call info.
  EXPECT_FALSE(CallContext(base::Context::Background()).Present);
  // Closes the jobs manager the context handed out, once the run no longer needs it.
  jobsManager->Close();
}

TEST(DispatchTest, EvidenceAndTheCanonicalTodoList) {
  Harness h({ToolAnswer({Call("1", "todo_write", R"({"todos":[{"content":"build","status":"in_progress"}]})"),
                         Call("2", "complete_step", R"({"step":"build"})"),
                         Call("3", "complete_step", R"({"step":"nothing"})"),
                         Call("4", "look")}),
             TextAnswer("ok")});
  h.Add("todo_write", true);
  h.Add("complete_step", true, [](const base::Context&, std::string_view args) {
    if (args.find("nothing") != std::string_view::npos) return tool::Result{"", base::NewError("no such step")};
    return tool::Result{"signed off", {}};
  });
  // A failed read still leaves a receipt, marked unsuccessful, which sets it apart from a failed
  // complete_step.
  h.Add("look", true, [](const base::Context&, std::string_view) { return tool::Result{"", base::NewError("gone")}; });
  std::vector<std::string> advanced;
  // Records each step the agent tries to advance; only the successful complete_step reaches it.
  AgentTestPeer::SetAdvanceTodo(*h.agent, [&](std::string_view step) { advanced.emplace_back(step); });
  // With the advance replaced, the list stays unfinished; the audit is not under test here.
  AgentTestPeer::SetReadiness(*h.agent, [] { return ReadinessVerdict{}; });
  ASSERT_TRUE(h.Run());
  auto receipts = AgentTestPeer::Ledger(*h.agent).Receipts();
  ASSERT_EQ(receipts.size(), 3u);  // the failed complete_step leaves none
  EXPECT_EQ(receipts[0].ToolName, "todo_write");
  EXPECT_EQ(receipts[1].ToolName, "complete_step");
  EXPECT_EQ(receipts[2].ToolName, "look");
  EXPECT_FALSE(receipts[2].Success);
  EXPECT_EQ(advanced, (std::vector<std::string>{"build"}));
  auto todos = AgentTestPeer::TodoState(*h.agent);
  ASSERT_EQ(todos.size(), 1u);
  EXPECT_EQ(todos[0].Content, "build");
}

TEST(DispatchTest, RepeatedSuccessGuardBlocksTheThirdIdenticalWrite) {
  // The first three argument strings differ only in key order and spacing, so all three count as
  // the same write-like call.
  std::vector<std::string> argsSeen = {R"({"path":"a","content":"x"})", R"({"content":"x","path":"a"})",
                                       R"({ "path" : "a", "content" : "x" })", R"({"path":"a","content":"x"})"};
  // `i` counts provider requests across both Run calls, so requests 4 and 5 belong to the second
  // user turn.
  auto script = [&](int i, const provider::Request&) {
    // Turn 1: three identical writes then an answer; turn 2: the same write, an answer.
    if (i < 3) return ToolAnswer({Call("w" + std::to_string(i), "write_file", argsSeen[i])});
    if (i == 3) return TextAnswer("done");
    if (i == 4) return ToolAnswer({Call("w4", "write_file", argsSeen[3])});
    return TextAnswer("done again");
  };
  Harness h(script);
  auto w = h.Add("write_file", false, [](const base::Context&, std::string_view) { return tool::Result{"wrote", {}}; });
  ASSERT_TRUE(h.Run());
  // The third identical write in a turn is blocked before it runs, so the tool ran only twice.
  EXPECT_EQ(w->calls, 2);
  auto results = h.ToolResults();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2],
            "blocked: [loop guard] \"write_file\" has already succeeded 2 times with the same "
            "write-like arguments in this user turn. Re-running it is unlikely to help and may "
            "burn tokens or repeat file writes. Change approach: use edit_file or multi_edit for "
            "file changes, verify with a read/test command, or explain the blocker in your final "
            "answer.");
  EXPECT_EQ(h.sink->OfKind(K::kToolResult)[2].Tool.Err, "blocked by loop guard");
  // A new user turn clears the success counts, so the same write runs again.
  ASSERT_TRUE(h.Run());  // a new user turn forgets the counts
  EXPECT_EQ(w->calls, 3);
}

// Traced: batches 0 to 3 fail with counts 1 to 4, and the guard text appears on the third and
// fourth. Batch 4 has a success, which resets the count, and batch 5 starts again at 1.
TEST(DispatchTest, StormBreakerFiresOnTheThirdIdenticalFailingBatchAndResets) {
  // Batches: fail x4, then fail+ok (reset), then fail (count 1), then answer.
  auto script = [](int i, const provider::Request&) {
    if (i < 4) return ToolAnswer({Call("f" + std::to_string(i), "fail")});
    if (i == 4) return ToolAnswer({Call("f4", "fail"), Call("o4", "fine")});
    if (i == 5) return ToolAnswer({Call("f5", "fail")});
    return TextAnswer("giving up");
  };
  Harness h(script);
  h.Add("fail", false, [](const base::Context&, std::string_view) { return tool::Result{"", base::NewError("boom")}; });
  h.Add("fine", false);
  ASSERT_TRUE(h.Run());
  auto guard = [](int n) {
    // The guard text follows the tool's own "error: boom\n" after two more newlines.
    return "error: boom\n\n\n[loop guard] \"fail\" has now failed " + std::to_string(n) +
           " times in a row with the same error. Re-sending it, even with the wording changed, "
           "will not help: the calls keep failing the same way. Change approach: if an argument "
           "is being truncated, write less in one call and split the work into several smaller "
           "calls; otherwise fix the arguments, use a different tool, or explain the blocker in "
           "your final answer.";
  };
  EXPECT_EQ(h.ToolResults(), (std::vector<std::string>{"error: boom\n", "error: boom\n", guard(3), guard(4),
                                                       "error: boom\n", "ok", "error: boom\n"}));
  // One notice per guarded failure, at the 3rd and the 4th, and none after the reset.
  EXPECT_EQ(h.sink->Notices(),
            (std::vector<std::string>{
                "loop guard: fail failed 3× the same way — nudging the model to change approach",
                "loop guard: fail failed 4× the same way — nudging the model to change approach"}));
  // The result event shows the output without the guard text.
  EXPECT_EQ(h.sink->OfKind(K::kToolResult)[2].Tool.Output, "error: boom\n");
}

TEST(DispatchTest, StormBreakerNamesABatchAndCarriesOverTurns) {
  auto script = [](int i, const provider::Request&) {
    // Even requests send the same failing pair (one failing tool and one unknown tool), and odd
    // requests answer. So each of the three user turns has exactly one such batch.
    if (i % 2 == 0) return ToolAnswer({Call("a", "fail"), Call("b", "nope")});
    return TextAnswer("answer");
  };
  Harness h(script);
  h.Add("fail", false, [](const base::Context&, std::string_view) { return tool::Result{"", base::NewError("boom")}; });
  for (int turn = 0; turn < 3; ++turn) ASSERT_TRUE(h.Run());
  // The count carries over user turns, so the third turn's batch reaches 3 and gives a single
  // notice that names the batch.
  EXPECT_EQ(h.sink->Notices(),
            (std::vector<std::string>{"loop guard: a batch of 2 calls failed 3× the same way — "
                                      "nudging the model to change approach"}));
  auto results = h.ToolResults();
  ASSERT_EQ(results.size(), 6u);
  EXPECT_TRUE(results[4].find("[loop guard] this batch of 2 tool calls has now failed 3 times") !=
              std::string::npos);
  // Only the batch's first result carries the guard text; the unknown-tool result is left as it
  // was.
  EXPECT_EQ(results[5], "error: unknown tool \"nope\"");
}

TEST(DispatchTest, BlockedCallsDoNotFeedTheStormBreaker) {
  auto gate = std::make_shared<Gatekeeper>();
  auto script = [](int i, const provider::Request&) {
    // Four identical refused calls, one request each, all in one user turn.
    return i < 4 ? ToolAnswer({Call("r", "refused")}) : TextAnswer("ok");
  };
  Harness h(script, AgentOptions{.Gate = gate});
  h.Add("refused", false);
  ASSERT_TRUE(h.Run());
  // Blocked results do not count as failures, so no storm notice appears.
  EXPECT_TRUE(h.sink->Notices().empty());
}

}  // namespace
}  // namespace tarnwick::agent
