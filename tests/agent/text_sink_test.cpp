// The plain-text event printer, alone and on a whole scripted turn.
#include <gtest/gtest.h>

#include <sstream>

#include "agent/text_sink.h"
#include "fixture.h"

namespace tarnwick::agent {
namespace {

using namespace testing_fakes;
using namespace testsupport;
using K = event::Kind;

// ANSI dim and reset sequences that wrap muted output, such as the thinking header, shown
// reasoning and compaction lines.
const std::string kDim = "\x1b[2m";
const std::string kOff = "\x1b[0m";

// Renderer stub that wraps markdown in angle brackets and ends it with a newline, so a re-render
// is easy to spot in the output.
class BoldRenderer : public Renderer {
 public:
  std::string Render(std::string_view md) override { return "<" + std::string(md) + ">\n"; }
};

// Builds an event of the given kind with optional text.
event::Event Ev(K kind, std::string text = "") {
  event::Event e;
  e.Kind = kind;
  e.Text = std::move(text);
  return e;
}

// Builds a message event, which carries the whole answer text and its reasoning.
event::Event Message(std::string text, std::string reasoning = "") {
  event::Event e = Ev(K::kMessage, std::move(text));
  e.Reasoning = std::move(reasoning);
  return e;
}

// A full turn through the text sink with no renderer. Reasoning prints only a dimmed thinking
// header, and the tool args are trimmed. The failing tool shows its error after ⊘. Usage splits
// input into cached and new: 1000 in with 800 cached gives 200 new and 1000 + 50 = 1050 tokens.
// The length finish adds a "!" line.
TEST(TextSinkTest, ScriptedTurnPrintsAsExpected) {
  std::ostringstream out;
  ScriptedCall first{{ReasoningChunk("plan"), TextChunk("Hi"), ToolStartChunk("c1", "look"),
                      ToolCallChunk("c1", "look", R"(  {"path":"a"} )"), UsageChunk(10, 5),
                      DoneChunk()},
                     {},
                     0};
  ScriptedCall second{{TextChunk("Done."), UsageChunk(1000, 50, "length", 800, 0), DoneChunk()}, {}, 0};
  auto prov = std::make_shared<ScriptedProvider>(std::vector<ScriptedCall>{first, second});
  auto tools = tool::NewRegistry();
  tools->Add(std::make_shared<FakeTool>("look", true, [](const base::Context&, std::string_view) {
    return tool::Result{"", base::NewError("nope")};
  }));
  auto a = New(prov, tools, NewSession("sys"), event::Sync(NewTextSink(out, nullptr, 80)), {});
  ASSERT_TRUE(a->Run(base::Context::Background(), Input("go")));
  EXPECT_EQ(out.str(),
            kDim + "  ▎ thinking" + kOff + "\n" +
                "Hi\n"
                "  · 15 tok · in 10 (0 cached / 10 new) · out 5\n"
                "  -> look {\"path\":\"a\"}\n"
                "  ⊘ look nope\n"
                "Done.\n"
                "  · 1050 tok · in 1000 (800 cached / 200 new) · out 50\n"
                "  ! response truncated: hit max output tokens\n");
}

// Shown reasoning dims each delta on its own. On the message event the sink returns to the line
// start, moves up one row for the single streamed newline, clears below and prints the rendered
// answer.
TEST(TextSinkTest, ShownReasoningThenRenderedAnswer) {
  std::ostringstream out;
  TextSink s(out, std::make_shared<BoldRenderer>(), 80);
  s.SetShowReasoning(true);
  s.Emit(Ev(K::kTurnStarted));
  s.Emit(Ev(K::kReasoning, "let me"));
  s.Emit(Ev(K::kReasoning, " see"));
  s.Emit(Ev(K::kText, "line one\n"));
  s.Emit(Ev(K::kText, "two"));
  s.Emit(Message("line one\ntwo", "let me see"));
  s.Emit(Ev(K::kText, "next"));  // a second answer starts with a fresh line state
  EXPECT_EQ(out.str(), kDim + "  ▎ thinking" + kOff + "\n" + kDim + "let me" + kOff + kDim + " see" + kOff +
                           "\nline one\ntwo" + "\r\x1b[1A\x1b[0J<line one\ntwo>\n" + "next");
}

// The re-render moves up one row per newline of the message text, so 199 newlines give ESC[199A.
// At 200 the sink skips the re-render and only ends the line.
TEST(TextSinkTest, LongAnswersStayAsStreamed) {
  for (int lines : {199, 200}) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "x\n";
    text += "y";
    std::ostringstream out;
    TextSink s(out, std::make_shared<BoldRenderer>(), 80);
    s.Emit(Message(text));
    if (lines == 199) {
      EXPECT_EQ(out.str(), "\r\x1b[199A\x1b[0J<" + text + ">\n");
    } else {
      EXPECT_EQ(out.str(), "\n");
    }
  }
}

// Phases get a blank line before them except as the first output. Warnings print with "!" and
// other notices with "·". Partial dispatches, a tool result without error, progress, and a
// compaction-done event with only a trigger print nothing. Summary lines are dimmed and indented,
// with blank ones dropped. The open text line is closed before the usage line.
TEST(TextSinkTest, LinesOfOtherKinds) {
  std::ostringstream out;
  TextSink s(out, nullptr, 80);
  s.Emit(Ev(K::kTurnStarted));
  s.Emit(Ev(K::kPhase, "planning"));  // first output: no blank line before it
  event::Event warn = Ev(K::kNotice, "careful");
  warn.Level = event::Level::kWarning;
  s.Emit(warn);
  s.Emit(Ev(K::kNotice, "fyi"));
  s.Emit(Ev(K::kPhase, "executing"));
  event::Event partial = Ev(K::kToolDispatch);
  partial.Tool.Partial = true;
  partial.Tool.Name = "hidden";
  s.Emit(partial);
  event::Event ok = Ev(K::kToolResult);
  ok.Tool.Name = "fine";
  s.Emit(ok);
  s.Emit(Ev(K::kToolProgress, "ignored"));
  s.Emit(Ev(K::kCompactionStarted));
  event::Event failed = Ev(K::kCompactionDone);
  failed.Compaction.Trigger = "auto";
  s.Emit(failed);
  event::Event done = Ev(K::kCompactionDone);
  done.Compaction = {"manual", 12, "first\nsecond\n\n", ""};
  s.Emit(done);
  s.Emit(Ev(K::kText, "open"));
  event::Event usage = Ev(K::kUsage);
  usage.Usage = std::make_shared<provider::Usage>(provider::Usage{3, 2, 5, 0, 0, 0, "stop"});
  s.Emit(usage);
  EXPECT_EQ(out.str(), "[planning]\n"
                       "  ! careful\n"
                       "  · fyi\n"
                       "\n[executing]\n" +
                           kDim + "  ⋯ compacting conversation…" + kOff + "\n" + kDim +
                           "  ⋯ compacted 12 messages (manual)" + kOff + "\n" + kDim + "    first" + kOff +
                           "\n" + kDim + "    second" + kOff + "\n" +
                           "open\n"
                           "  · 5 tok · in 3 (0 cached / 3 new) · out 2\n");
}

// Null or all-zero usage gives an empty line. Cost per million tokens: 500 hit × 0.6 + 1500 miss ×
// 2 + 1000 out × 8 = 11300, which is 0.0113. An empty currency prints as ¥. Reasons join with "+",
// an empty list reads "unknown", and zero input drops the cached/new split.
TEST(TextSinkTest, FormatUsageLine) {
  provider::Usage u{1000, 50, 1050, 800, 0, 0, "stop"};
  EXPECT_EQ(FormatUsageLine(&u, nullptr, nullptr), "  · 1050 tok · in 1000 (800 cached / 200 new) · out 50");
  EXPECT_EQ(FormatUsageLine(nullptr, nullptr, nullptr), "");
  provider::Usage zero;
  EXPECT_EQ(FormatUsageLine(&zero, nullptr, nullptr), "");

  provider::Usage full{2000, 1000, 3000, 500, 1500, 200, "stop"};
  provider::Pricing yuan{0.6, 2, 8, ""};
  event::CacheDiagnostics diag;
  diag.PrefixChanged = true;
  diag.PrefixChangeReasons = {"system", "log_rewrite"};
  EXPECT_EQ(FormatUsageLine(&full, &yuan, &diag),
            "  · 3000 tok · in 2000 (500 cached / 1500 new) · out 1000 (200 reasoning) · ¥0.0113 · "
            "cache prefix changed: system+log_rewrite");
  diag.PrefixChangeReasons.clear();
  provider::Pricing usd{0, 0, 1, "$"};
  provider::Usage noPrompt{0, 7, 7, 0, 0, 0, ""};
  EXPECT_EQ(FormatUsageLine(&noPrompt, &usd, &diag),
            "  · 7 tok · in 0 · out 7 · $0.0000 · cache prefix changed: unknown");
}

// CompactArgs trims whitespace and keeps up to 120 code points, adding "..." beyond that; "é" is
// two bytes but counts once. streamedRows counts newlines and wraps: "ab\ncd" is 1, 81 chars at
// width 80 is 1, exactly 80 is 0. visibleWidth skips escape sequences and gives each CJK character
// two cells.
TEST(TextSinkTest, CompactArgsAndRows) {
  EXPECT_EQ(CompactArgs("  {\"a\":1}\n"), "{\"a\":1}");
  std::string s120(120, 'x');
  EXPECT_EQ(CompactArgs(s120), s120);
  EXPECT_EQ(CompactArgs(s120 + "y"), s120 + "...");
  std::string wide;
  for (int i = 0; i < 121; ++i) wide += "é";
  std::string want;
  for (int i = 0; i < 120; ++i) want += "é";
  EXPECT_EQ(CompactArgs(wide), want + "...");

  EXPECT_EQ(streamedRows("ab\ncd", 80), 1);
  EXPECT_EQ(streamedRows(std::string(81, 'a'), 80), 1);
  EXPECT_EQ(streamedRows(std::string(80, 'a'), 80), 0);
  EXPECT_EQ(streamedRows("", 80), 0);
  EXPECT_EQ(streamedRows(std::string(81, 'a'), 0), 1);  // width below 1 counts as 80
  EXPECT_EQ(visibleWidth("\x1b[1;31m中文\x1b[0m"), 4);
  EXPECT_EQ(visibleWidth("e\xcc\x81"), 1);  // a combining mark takes no cell
}

}  // namespace
}  // namespace tarnwick::agent
