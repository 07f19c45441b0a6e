/*
 * Drives a RenderSink with engine events and checks what it hands to a FakeAdapter, with the time
 * taken from a fake clock. Text and tool lines are buffered. The buffer is trimmed and sent when
 * more than kFlushInterval has passed since the last piece went out, or at turn end; blank buffers
 * are never sent. Warnings, compaction, turn errors, approvals and questions go out at once.
 * Prompts carry a keyboard on QQ and a card on Feishu, and an ask hook runs before the question
 * prompt is sent.
 */
#include "bot/render.h"

#include <gtest/gtest.h>

#include "bot/fake_adapter.h"
#include "support/fake_clock.h"

namespace tarnwick::bot {
namespace {

using event::Event;
using event::Kind;
using testutil::FakeAdapter;

class RenderTest : public ::testing::Test {
 protected:
  // Builds a fresh adapter and sink, so a test can switch platform or chat type mid-test. The hook
  // records each ask and how many messages had been sent when it ran.
  void Make(std::string platform, std::string chatType = "dm") {
    adapter = std::make_shared<FakeAdapter>(std::move(platform));
    sink = std::make_unique<RenderSink>(RenderSink::Params{
        base::Context(), adapter, "chat1", std::move(chatType), "in-7",
        [this](const event::Ask& a) {
          asked.push_back(a);
          sentBeforeHook.push_back(adapter->Sent().size());
        },
        clock});
  }
  // Each test starts on Weixin in a "dm" chat unless it calls Make itself.
  void SetUp() override { Make(std::string(kPlatformWeixin)); }

  static Event Text(std::string t) {
    Event e;
    e.Kind = Kind::kText;
    e.Text = std::move(t);
    return e;
  }
  static Event ToolEvent(Kind k, std::string id, std::string name, std::string output = "", std::string err = "",
                         bool readOnly = false) {
    Event e;
    e.Kind = k;
    e.Tool.ID = std::move(id);
    e.Tool.Name = std::move(name);
    e.Tool.Output = std::move(output);
    e.Tool.Err = std::move(err);
    e.Tool.ReadOnly = readOnly;
    return e;
  }
  static Event Done(base::Error err = {}) {
    Event e;
    e.Kind = Kind::kTurnDone;
    e.Err = std::move(err);
    return e;
  }

  std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
  std::shared_ptr<FakeAdapter> adapter;
  std::unique_ptr<RenderSink> sink;
  std::vector<event::Ask> asked;
  std::vector<size_t> sentBeforeHook;
};

// Pieces are concatenated and only the ends are trimmed: "  hello " + "world\n" goes out as "hello
// world", as a reply to in-7.
TEST_F(RenderTest, EarlyTextGoesOutOnceAtTurnEndAsAReplyInTheChat) {
  sink->Emit(Text("  hello "));
  clock->Advance(std::chrono::milliseconds(300));
  sink->Emit(Text("world\n"));
  EXPECT_TRUE(adapter->Sent().empty());
  sink->Emit(Done());
  auto sent = adapter->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Text, "hello world");
  EXPECT_EQ(sent[0].ChatID, "chat1");
  EXPECT_EQ(sent[0].ChatType, "dm");
  EXPECT_EQ(sent[0].ReplyToMsgID, "in-7");
  EXPECT_FALSE(sent[0].Keyboard);
  EXPECT_FALSE(sent[0].Card);
}

// Exactly kFlushInterval does not flush, but 1 ms more does. After "abc" goes out, "d" waits: at
// 400 ms it stays buffered, and at 501 ms a text-less progress event is enough to flush it.
TEST_F(RenderTest, APieceGoesOutOnlyWhenStrictlyMoreThanTheIntervalPassed) {
  sink->Emit(Text("a"));
  clock->Advance(kFlushInterval);
  sink->Emit(Text("b"));
  EXPECT_TRUE(adapter->Sent().empty()) << "exactly the interval is not enough";
  clock->Advance(std::chrono::milliseconds(1));
  sink->Emit(Text("c"));
  EXPECT_EQ(adapter->Texts(), std::vector<std::string>{"abc"});
  // The interval counts from the last piece.
  clock->Advance(std::chrono::milliseconds(400));
  sink->Emit(Text("d"));
  EXPECT_EQ(adapter->Sent().size(), 1u);
  clock->Advance(std::chrono::milliseconds(101));
  Event progress;
  progress.Kind = Kind::kToolProgress;
  sink->Emit(progress);
  EXPECT_EQ(adapter->Texts(), (std::vector<std::string>{"abc", "d"}));
  sink->Emit(Done());
  EXPECT_EQ(adapter->Sent().size(), 2u) << "an empty buffer sends nothing at turn end";
}

// Whitespace alone never goes out, not even after 1 s. It stays buffered until "x" joins it, and
// trimming leaves just "x".
TEST_F(RenderTest, BlankTextIsNeverSentAndWaitsForTextToJoinIt) {
  sink->Emit(Text(" \n\t "));
  clock->Advance(std::chrono::seconds(1));
  sink->Emit(Text("  "));
  EXPECT_TRUE(adapter->Sent().empty());
  sink->Emit(Text("x"));
  EXPECT_EQ(adapter->Texts(), std::vector<std::string>{"x"});

  Make(std::string(kPlatformWeixin));
  sink->Emit(Text("   "));
  sink->Emit(Done());
  EXPECT_TRUE(adapter->Sent().empty());
}

// The default Event{} acts as the turn start: it drops the buffered "old" and the dispatch line,
// and forgets that c1 was read_file, so the result is named by its id.
TEST_F(RenderTest, TurnStartedDropsUnsentTextOfTheEarlierModelTurnAndItsToolNames) {
  sink->Emit(Text("old"));
  sink->Emit(ToolEvent(Kind::kToolDispatch, "c1", "read_file"));
  sink->Emit(Event{});
  sink->Emit(ToolEvent(Kind::kToolResult, "c1", ""));
  sink->Emit(Done());
  EXPECT_EQ(adapter->Texts(), std::vector<std::string>{"✅ c1 完成"});
}

// A result takes its tool's name from the dispatch with the same id. An error replaces the output.
// Output over 500 bytes is cut to 500 with a marker, and all lines of a turn join with "\n" into
// one message.
TEST_F(RenderTest, ToolLines) {
  const std::string out500(500, 'x');
  const std::string out501 = std::string(500, 'y') + "z";
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::string want;
  } cases[] = {
      {"read-only start and plain end",
       {ToolEvent(Kind::kToolDispatch, "c1", "read_file", "", "", true), ToolEvent(Kind::kToolResult, "c1", "")},
       "🔧 执行工具: read_file (只读)\n✅ read_file 完成"},
      {"end without start is named by its id", {ToolEvent(Kind::kToolResult, "call_9", "bash", "ok")},
       "✅ call_9 完成\n```\nok\n```"},
      {"error",
       {ToolEvent(Kind::kToolDispatch, "c1", "bash"), ToolEvent(Kind::kToolResult, "c1", "", "out", "exit 1")},
       "🔧 执行工具: bash\n❌ bash 出错: exit 1"},
      {"500 bytes whole", {ToolEvent(Kind::kToolResult, "c1", "", out500)}, "✅ c1 完成\n```\n" + out500 + "\n```"},
      {"501 bytes cut",
       {ToolEvent(Kind::kToolResult, "c1", "", out501)},
       "✅ c1 完成\n```\n" + std::string(500, 'y') + "\n... (已截断)\n```"},
  };
  for (const auto& c : cases) {
    Make(std::string(kPlatformWeixin));
    for (const auto& e : c.events) sink->Emit(e);
    sink->Emit(Done());
    EXPECT_EQ(adapter->Texts(), std::vector<std::string>{c.want}) << c.name;
  }
}

// The warning and the compaction start are sent before the buffered "pending"; the info-level
// notice and reasoning send nothing. The turn error first flushes the buffer, then adds its own
// line.
TEST_F(RenderTest, WarningsCompactionAndErrorsGoOutAtOnceWithoutFlushing) {
  Event info;
  info.Kind = Kind::kNotice;
  info.Text = "just so you know";
  Event warn = info;
  warn.Level = event::Level::kWarning;
  warn.Text = "disk almost full";
  Event compaction;
  compaction.Kind = Kind::kCompactionStarted;
  Event reasoning;
  reasoning.Kind = Kind::kReasoning;
  reasoning.Reasoning = "thinking";
  reasoning.Text = "thinking";

  sink->Emit(Text("pending"));
  sink->Emit(reasoning);
  sink->Emit(info);
  sink->Emit(warn);
  sink->Emit(compaction);
  sink->Emit(Done(base::NewError("provider exploded")));
  EXPECT_EQ(adapter->Texts(), (std::vector<std::string>{"⚠️ disk almost full", "🔄 正在压缩上下文...", "pending",
                                                        "❌ 执行出错: provider exploded"}));
}

// A cancellation still counts when it is wrapped: the buffer goes out, but no error line follows.
TEST_F(RenderTest, ACancelledTurnEndsWithItsLastPieceAndNoErrorMessage) {
  sink->Emit(Text("partial"));
  sink->Emit(Done(base::Wrap("run turn", base::ErrCanceled())));
  EXPECT_EQ(adapter->Texts(), std::vector<std::string>{"partial"});
}

Event approvalEvent() {
  Event e;
  e.Kind = Kind::kApprovalRequest;
  // Approval id, tool and operation, in that order, as they appear in the prompt text below.
  e.Approval = {"ap-3", "bash", "npm run build"};
  return e;
}

// The same prompt text is expected on every platform; only the keyboard or card differs.
const char kApprovalText[] =
    "⚠️ 需要批准操作:\n工具: bash\n操作: npm run build\n\nID: `ap-3`\n用 /approve ap-3 批准，/deny ap-3 拒绝。";

// "waiting text" stays buffered: the prompt alone is sent.
TEST_F(RenderTest, ApprovalPromptToWeixinIsTheTextAlone) {
  sink->Emit(Text("waiting text"));
  sink->Emit(approvalEvent());
  auto sent = adapter->Sent();
  ASSERT_EQ(sent.size(), 1u) << "the prompt does not flush the buffer first";
  EXPECT_EQ(sent[0].Text, kApprovalText);
  EXPECT_FALSE(sent[0].Keyboard);
  EXPECT_FALSE(sent[0].Card);
}

// The keyboard is compared both as JSON and field by field: one row with allow (style 1) and deny
// (style 2).
TEST_F(RenderTest, ApprovalPromptToQQCarriesTheTwoButtons) {
  Make(std::string(kPlatformQQ), "group");
  sink->Emit(approvalEvent());
  auto sent = adapter->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Text, kApprovalText);
  EXPECT_FALSE(sent[0].Card);
  ASSERT_TRUE(sent[0].Keyboard);
  EXPECT_EQ(ToJson(*sent[0].Keyboard), ToJson(InlineKeyboard{{InlineKeyboardRow{{
                                                {"allow_once", "允许一次", 1, "/approve ap-3"},
                                                {"deny", "拒绝", 2, "/deny ap-3"},
                                            }}}}));
  ASSERT_EQ(sent[0].Keyboard->Rows.size(), 1u);
  const auto& b = sent[0].Keyboard->Rows[0].Buttons;
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].ID, "allow_once");
  EXPECT_EQ(b[0].Label, "允许一次");
  EXPECT_EQ(b[0].Style, 1);
  EXPECT_EQ(b[0].CallbackID, "/approve ap-3");
  EXPECT_EQ(b[1].ID, "deny");
  EXPECT_EQ(b[1].Label, "拒绝");
  EXPECT_EQ(b[1].Style, 2);
  EXPECT_EQ(b[1].CallbackID, "/deny ap-3");
}

// Each card button carries the sink's chat type ("thread") together with its command.
TEST_F(RenderTest, ApprovalPromptToFeishuCarriesTheCardAndTheFullText) {
  Make(std::string(kPlatformFeishu), "thread");
  sink->Emit(approvalEvent());
  auto sent = adapter->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Text, kApprovalText);
  EXPECT_FALSE(sent[0].Keyboard);
  ASSERT_TRUE(sent[0].Card);
  EXPECT_EQ(
      ToJson(*sent[0].Card),
      R"({"header":"需要批准操作","elements":[{"tag":"markdown","content":"**工具**: bash\n\n**操作**: npm run build\n\nID: `ap-3`"},)"
      R"({"tag":"action","extra":{"actions":[)"
      R"({"tag":"button","text":{"content":"允许一次","tag":"plain_text"},"type":"primary","value":{"chat_type":"thread","command":"/approve ap-3"}},)"
      R"({"tag":"button","text":{"content":"拒绝","tag":"plain_text"},"type":"danger","value":{"chat_type":"thread","command":"/deny ap-3"}}]}}]})");
}

// Questions and options are numbered from 1. A description follows an option only when it is
// non-empty, and the multi-select flag adds a note. The question's header does not appear in the
// text.
TEST_F(RenderTest, QuestionPromptRecordsTheSetFirstAndListsTheOptions) {
  Event e;
  e.Kind = Kind::kAskRequest;
  e.Ask.ID = "ask-1";
  e.Ask.Questions = {
      {"q1", "Header", "Which files?", {{"A", "first"}, {"B", ""}, {"C", "third"}}, true},
      {"q2", "", "Go on?", {{"yes", ""}}, false},
  };
  const std::string want =
      "❓ 请回答以下问题:\n"
      "\n**1. Which files?**\n  1. A — first\n  2. B\n  3. C — third\n  (可多选)\n"
      "\n**2. Go on?**\n  1. yes\n"
      "\nID: `ask-1`\n用 /answer ask-1 <选项编号或文本> 回答。";
  for (std::string platform : {"weixin", "qq", "feishu"}) {
    Make(platform);
    asked.clear();
    sentBeforeHook.clear();
    sink->Emit(e);
    ASSERT_EQ(asked.size(), 1u) << platform;
    EXPECT_EQ(asked[0].ID, "ask-1");
    // A hook that ran after the prompt was sent would have recorded 1 here.
    EXPECT_EQ(sentBeforeHook, std::vector<size_t>{0}) << "the hook runs before the prompt is sent";
    auto sent = adapter->Sent();
    ASSERT_EQ(sent.size(), 1u) << platform;
    EXPECT_EQ(sent[0].Text, want) << platform;
    EXPECT_FALSE(sent[0].Keyboard) << platform;
    // Feishu also gets a card holding the same text as one markdown element; QQ gets no keyboard
    // for questions.
    if (platform == "feishu") {
      ASSERT_TRUE(sent[0].Card);
      EXPECT_EQ(sent[0].Card->Header, "需要回答问题");
      ASSERT_EQ(sent[0].Card->Elements.size(), 1u);
      EXPECT_EQ(sent[0].Card->Elements[0].Tag, "markdown");
      EXPECT_EQ(sent[0].Card->Elements[0].Content, want);
      EXPECT_TRUE(sent[0].Card->Elements[0].Extra.empty());
    } else {
      EXPECT_FALSE(sent[0].Card) << platform;
    }
  }
}

// These kinds send nothing even with text and warning level, and the turn end finds an empty
// buffer.
TEST_F(RenderTest, KindsWithoutChatOutputSendNothing) {
  for (Kind k : {Kind::kReasoning, Kind::kMessage, Kind::kUsage, Kind::kPhase, Kind::kCompactionDone,
                 Kind::kMCPSurfaceReady, Kind::kRetry, Kind::kSteer}) {
    Event e;
    e.Kind = k;
    e.Text = "should not show";
    e.Level = event::Level::kWarning;
    sink->Emit(e);
  }
  sink->Emit(Done());
  EXPECT_TRUE(adapter->Sent().empty());
}

}  // namespace
}  // namespace tarnwick::bot
