/*
 * Drives the bot gateway end to end through the fixture: each test pushes inbound messages into
 * the fake adapter, the gateway routes them through the allowlist, command handling and
 * per-session controllers, and the test reads replies from the adapter, model requests from the
 * scripted server and records from captured logs. The scripted model parks a turn on an approval
 * for prompts holding kNeedsApproval, which lets tests observe busy sessions, /stop, /new, /status
 * and expiry while a turn waits. Tests that replace the adapter or change cfg must do so before
 * StartGateway, and loops destroy the gateway at the end of each pass. The last test drives
 * sessionEventSink directly.
 */
#include <gtest/gtest.h>

#include <thread>

#include "bot/gateway_fixture.h"
#include "support/recording_sink.h"

namespace tarnwick::bot {
namespace {

using tarnwick::testing::Eventually;
using testutil::FakeAdapter;
using testutil::GatewayTest;
using testutil::kNeedsApproval;
using testsupport::LogCapture;

// The exact reply sent to anyone the allowlist turns away.
constexpr char kRefusal[] = "抱歉，您没有使用此 bot 的权限。";
// The /help reply is compared whole, so any change to the command list text must be made here too.
constexpr char kHelp[] =
    "可用命令:\n/stop - 停止当前任务\n/new - 开始新会话\n/reset - 重置会话\n/approve <id> - 批准操作\n"
    "/deny <id> - 拒绝操作\n/answer <id> <选项> - 回答 ask 问题\n/status - 查看状态\n/help - 显示帮助";

// The model's answer after a tool result joins the tool lines in one piece.
bool endsWithDone(const std::string& t) { return t.size() >= 4 && t.compare(t.size() - 4, 4, "done") == 0; }

// True when any sent text carries the execution-error marker; used to prove that /stop, /new and
// shutdown never show the user an error.
bool hasError(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (t.find("❌ 执行出错") != std::string::npos) return true;
  }
  return false;
}

// Each row starts a fresh adapter and gateway with its allowlist and sends /help. Admitted users
// get the help text; others get the refusal and exactly one info record with the user hashed. The
// rows show allow-all beating the lists, group, guild and thread chats needing a listed chat
// unless the group list is empty, unknown chat types treated like a dm, and ids compared exactly,
// untrimmed and case-sensitive, per platform.
TEST_F(GatewayTest, AllowlistRows) {
  struct Case {
    std::string name;
    AllowlistConfig list;
    std::string user, chatType, chatID;
    bool admitted;
  };
  const std::string wx(kPlatformWeixin);
  AllowlistConfig on;
  on.Enabled = true;
  on.Users[wx] = {"user-a"};
  on.Groups[wx] = {"g-ok"};
  AllowlistConfig noGroups = on;
  noGroups.Groups.clear();
  AllowlistConfig noUsers = on;
  noUsers.Users.clear();
  AllowlistConfig allowAll;
  allowAll.AllowAll = true;
  allowAll.Users[wx] = {"someone-else"};
  allowAll.Groups[wx] = {"g-other"};
  AllowlistConfig spaced = on;
  spaced.Users[wx] = {" user-a", "User-B"};
  AllowlistConfig otherPlatform = on;
  otherPlatform.Users = {{std::string(kPlatformQQ), {"user-a"}}};
  const Case cases[] = {
      {"lists off and allow-all off refuse everybody", AllowlistConfig{}, "user-a", "dm", "", false},
      {"allow-all admits whatever the lists hold", allowAll, "user-z", "group", "g-any", true},
      {"no user ids for the platform", noUsers, "user-a", "group", "g-ok", false},
      {"listed user in a dm", on, "user-a", "dm", "", true},
      {"listed user in a listed group", on, "user-a", "group", "g-ok", true},
      {"listed user in an unlisted group", on, "user-a", "group", "g-bad", false},
      {"listed user in an unlisted guild", on, "user-a", "guild", "g-bad", false},
      {"listed user in an unlisted thread", on, "user-a", "thread", "g-bad", false},
      {"an unknown chat type is not a group", on, "user-a", "x", "g-bad", true},
      {"unlisted user in a listed group", on, "user-c", "group", "g-ok", false},
      {"an empty group list admits every group", noGroups, "user-a", "group", "g-any", true},
      {"ids are not trimmed", spaced, "user-a", "dm", "", false},
      {"case is kept", spaced, "user-b", "dm", "", false},
      {"another platform's list", otherPlatform, "user-a", "dm", "", false},
  };
  for (const auto& c : cases) {
    // A fresh adapter so Sent() holds only this row's reply; StartGateway reads this member.
    adapter = std::make_shared<FakeAdapter>();
    cfg.Allowlist = c.list;
    StartGateway();
    // Created after the gateway starts, so it holds only the handling of this one message; an
    // admitted /help must log nothing at all.
    LogCapture rowLogs(base::log::Level::kDebug);
    Push(Msg(c.user, "/help", c.chatType, c.chatID));
    const std::string want = c.admitted ? kHelp : kRefusal;
    ASSERT_GE(WaitText(want), 0) << c.name;
    auto sent = adapter->Sent();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].ChatType, c.chatType);
    // Replies quote the inbound message, whose ids all start with "in-".
    EXPECT_EQ(sent[0].ReplyToMsgID.rfind("in-", 0), 0u);
    auto refusals = rowLogs.Records();
    if (c.admitted) {
      EXPECT_TRUE(refusals.empty()) << c.name;
    } else {
      ASSERT_EQ(refusals.size(), 1u) << c.name;
      EXPECT_EQ(refusals[0].message, "user not in allowlist");
      EXPECT_EQ(refusals[0].level, base::log::Level::kInfo);
      EXPECT_EQ(LogCapture::FieldOf(refusals[0], "component"), "bot_gateway");
      EXPECT_EQ(LogCapture::FieldOf(refusals[0], "platform"), wx);
      // The user field holds hashID of the id, never the raw id; the fixture destructor also
      // checks every field for raw user ids.
      EXPECT_EQ(LogCapture::FieldOf(refusals[0], "user"), hashID(c.user));
    }
    gw.reset();
  }
  // Refusals and /help are answered without ever reaching the model server.
  EXPECT_TRUE(server.Requests().empty()) << "refusals and commands build no controller";
}

// Only chat type "group" prefixes the user name as "[Ann] "; guild and thread chats send the bare
// text, so exactly one of three requests is prefixed.
TEST_F(GatewayTest, TheUsersNameLeadsTheTextInGroupChatsOnly) {
  StartGateway();
  Push(Msg("user-a", "hi", "group", "g1"));
  // Waiting for the group reply first makes its request the first recorded, which the check on
  // reqs[0] relies on.
  ASSERT_GE(WaitText("ok"), 0);
  Push(Msg("user-a", "hi", "guild", "g2"));
  Push(Msg("user-a", "hi", "thread", "g3"));
  ASSERT_TRUE(Eventually([&] { return adapter->Texts().size() == 3; }, std::chrono::seconds(60)));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  int prefixed = 0;
  for (const auto& r : reqs) {
    auto body = nlohmann::json::parse(r.body);
    std::string last = body["messages"].back().dump();
    EXPECT_NE(last.find("hi"), std::string::npos);
    if (last.find("[Ann] hi") != std::string::npos) ++prefixed;
  }
  EXPECT_EQ(prefixed, 1);
  EXPECT_NE(nlohmann::json::parse(reqs[0].body)["messages"].back().dump().find("[Ann] hi"), std::string::npos);
  for (const auto& m : adapter->Sent()) EXPECT_EQ(m.Text, "ok");
}

// The first message parks its turn on an approval; the next two arrive while the session is busy
// and wait. After /approve the first turn finishes with "done", and the waiting texts then run as
// one merged prompt answered "ok", on the same thread as the first turn.
TEST_F(GatewayTest, AMessageForABusySessionGetsItsReactionAndRunsMergedAfterTheTurnOnTheSameTask) {
  // Every reaction fails, which shows a failed reaction is only logged as a warning and the
  // message still queues.
  adapter->FailReaction(base::NewError("reaction refused"));
  StartGateway();
  Push(Msg("user-a", std::string(kNeedsApproval)));
  std::string id = WaitApproval("chat-user-a");
  ASSERT_FALSE(id.empty());
  auto typingBefore = adapter->Typing().size();
  Push(Msg("user-a", "second"));
  Push(Msg("user-a", "third"));
  // All three inbound messages get a reaction, the one that started the turn included.
  ASSERT_TRUE(Eventually([&] { return adapter->Reactions().size() == 3; }));
  EXPECT_EQ(adapter->Reactions(), (std::vector<std::string>{"in-1", "in-2", "in-3"}));
  EXPECT_EQ(adapter->Typing().size(), typingBefore) << "no turn starts while the session is busy";
  auto sentBefore = adapter->Sent().size();
  Push(Msg("user-a", "/approve " + id));
  ASSERT_GE(WaitText("已批准。"), 0);
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = adapter->Texts();
        // The approved turn ends in "done"; the single "ok" can only come from the merged
        // follow-up.
        return std::count(t.begin(), t.end(), "ok") == 1;
      },
      std::chrono::seconds(60)));
  // The waiting messages went to the model as one prompt.
  auto merged = RequestsWith("second\\nthird");
  EXPECT_EQ(merged.size(), 1u);
  EXPECT_GT(adapter->Texts().size(), sentBefore);
  auto threads = adapter->TypingThreads();
  // One typing start for the first turn and one for the merged turn.
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], threads[1]) << "the follow-up turn runs on the session's turn task";

  auto failed = LogsNamed("pending reaction failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].level, base::log::Level::kWarn);
  EXPECT_EQ(LogCapture::FieldOf(failed[0], "platform"), "weixin");
  EXPECT_EQ(LogCapture::FieldOf(failed[0], "err"), "reaction refused");
  auto merges = LogsNamed("message merged to pending queue");
  // Two merges, one each for "second" and "third"; the session is logged by the first 8 characters
  // of its key only.
  ASSERT_EQ(merges.size(), 2u);
  EXPECT_EQ(merges[0].level, base::log::Level::kDebug);
  const std::string key = BuildSessionKey({"weixin", "dm", "chat-user-a", "user-a", ""});
  EXPECT_EQ(LogCapture::FieldOf(merges[0], "session"), key.substr(0, 8));
}

// A command gets no reaction, and neither does a message whose id is only whitespace, though it
// still runs and is answered.
TEST_F(GatewayTest, CommandsGetNoReactionAndBlankMessageIDsNone) {
  StartGateway();
  auto m = Msg("user-a", "/help");
  Push(m);
  ASSERT_GE(WaitText(kHelp), 0);
  auto blank = Msg("user-a", "hello");
  blank.MessageID = "  ";
  Push(blank);
  ASSERT_GE(WaitText("ok"), 0);
  EXPECT_TRUE(adapter->Reactions().empty());
}

// /stop cancels a turn parked on approval: the cancellation is logged as a warning with "context
// canceled", no error text reaches the user, and the message queued behind it is discarded rather
// than run.
TEST_F(GatewayTest, StopWhileATurnWaitsForApprovalEndsItWithoutAnErrorMessage) {
  StartGateway();
  Push(Msg("user-a", std::string(kNeedsApproval)));
  ASSERT_FALSE(WaitApproval("chat-user-a").empty());
  Push(Msg("user-a", "queued behind"));
  Push(Msg("user-a", "/stop"));
  ASSERT_GE(WaitText("已停止当前任务。"), 0);
  ASSERT_TRUE(Eventually([&] { return !LogsNamed("turn error").empty(); }, std::chrono::seconds(30)));
  auto turnErr = LogsNamed("turn error")[0];
  EXPECT_EQ(turnErr.level, base::log::Level::kWarn);
  EXPECT_NE(LogCapture::FieldOf(turnErr, "err").value_or("").find("context canceled"), std::string::npos);
  EXPECT_EQ(LogCapture::FieldOf(turnErr, "session").value_or("").size(), 8u);
  // The session is idle again: a new message runs at once, and the dropped one never ran.
  Push(Msg("user-a", "after"));
  ASSERT_GE(WaitText("ok"), 0);
  EXPECT_FALSE(hasError(adapter->Texts()));
  EXPECT_TRUE(RequestsWith("queued behind").empty());
  // No send context was ever done: replies go out under the gateway's context, not the cancelled
  // turn's.
  for (bool done : adapter->SendContextsDone()) EXPECT_FALSE(done) << "sends use the gateway context";
}

// For both /new and /reset, the parked turn's conversation, which holds "remember apple", must not
// follow into the next request.
TEST_F(GatewayTest, NewWhileATurnWaitsForApprovalStartsAFreshConversation) {
  for (std::string cmd : {"/new", "/reset"}) {
    adapter = std::make_shared<FakeAdapter>();
    StartGateway();
    Push(Msg("user-a", std::string(kNeedsApproval) + " remember apple " + cmd));
    ASSERT_FALSE(WaitApproval("chat-user-a").empty());
    Push(Msg("user-a", cmd));
    ASSERT_GE(WaitText("已开始新会话。"), 0) << cmd;
    // The command name in the text keeps the two passes' requests apart, since the server keeps
    // every request across passes.
    Push(Msg("user-a", "second " + cmd));
    ASSERT_GE(WaitText("ok"), 0) << cmd;
    auto reqs = RequestsWith("second " + cmd);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body.find("remember apple"), std::string::npos) << cmd << ": the old conversation went along";
    EXPECT_TRUE(LogsNamed("new session failed").empty()) << cmd;
    EXPECT_FALSE(hasError(adapter->Texts())) << cmd;
    gw.reset();
  }
}

// With the key variable unset, building the controller fails; the user gets the internal-error
// reply quoting in-1 and an error is logged. Restoring the key lets the next message build and
// run, and the server saw exactly one request in all, the later one.
TEST_F(GatewayTest, AFailedBuildAnswersWithTheInternalErrorAndTheNextMessageTriesAgain) {
  env_.Unset("TW_BOT_KEY");
  StartGateway();
  Push(Msg("user-a", "first"));
  ASSERT_GE(WaitText("内部错误：无法创建会话。"), 0);
  auto failed = LogsNamed("build controller failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::log::Level::kError);
  EXPECT_TRUE(LogCapture::FieldOf(failed[0], "err").has_value());
  EXPECT_EQ(adapter->Sent()[0].ReplyToMsgID, "in-1");
  env_.Set("TW_BOT_KEY", "sk");
  Push(Msg("user-a", "again"));
  ASSERT_GE(WaitText("ok"), 0);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// The qq adapter is not enabled in cfg, so it is never started yet is still stopped with the rest;
// its stop error is logged as a warning, and stopping during an approval wait sends no error text.
TEST_F(GatewayTest, StopDuringAnApprovalWaitSendsNoErrorAndTheDestructorReturns) {
  auto disabled = std::make_shared<FakeAdapter>(std::string(kPlatformQQ));
  disabled->FailStop(base::NewError("already gone"));
  std::map<bot::Platform, std::shared_ptr<Adapter>> adapters{{"weixin", adapter}, {"qq", disabled}};
  gw = NewGateway(cfg, adapters);
  ASSERT_TRUE(gw->Start(ctx));
  EXPECT_EQ(disabled->Starts(), 0);
  Push(Msg("user-a", std::string(kNeedsApproval)));
  ASSERT_FALSE(WaitApproval("chat-user-a").empty());
  gw->Stop();
  EXPECT_EQ(adapter->Stops(), 1);
  EXPECT_EQ(disabled->Stops(), 1) << "adapters of disabled platforms are stopped too";
  // The outer context is cancelled before the gateway is destroyed, and the destructor must still
  // return.
  cancel();
  gw.reset();
  EXPECT_FALSE(hasError(adapter->Texts()));
  auto stopErr = LogsNamed("error stopping adapter");
  ASSERT_EQ(stopErr.size(), 1u);
  EXPECT_EQ(stopErr[0].level, base::log::Level::kWarn);
  EXPECT_EQ(LogCapture::FieldOf(stopErr[0], "err"), "already gone");
  auto skipped = LogsNamed("platform disabled, skipping");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(LogCapture::FieldOf(skipped[0], "platform"), "qq");
  auto starting = LogsNamed("starting adapter");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(LogCapture::FieldOf(starting[0], "platform"), "weixin");
  EXPECT_EQ(starting[0].level, base::log::Level::kInfo);
}

// Adapters start in map key order, and "qq" sorts before "weixin", so the failing qq start aborts
// Start before weixin starts; its error gets the "start adapter qq: " prefix.
TEST_F(GatewayTest, AnAdapterThatFailsToStartFailsStartAndNoMessageIsRead) {
  auto qq = std::make_shared<FakeAdapter>(std::string(kPlatformQQ));
  qq->FailStart(base::NewError("bad token"));
  cfg.Enabled["qq"] = true;
  // The map's order starts qq before weixin.
  gw = NewGateway(cfg, {{"qq", qq}, {"weixin", adapter}});
  auto st = gw->Start(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "start adapter qq: bad token");
  EXPECT_EQ(adapter->Starts(), 0);
  // The fake adapter accepts these pushes, but with no dispatch task nothing is ever answered.
  Push(Msg("user-a", "/help"));
  Push(Msg("user-a", "/help"));
  gw.reset();
  EXPECT_TRUE(adapter->Sent().empty()) << "no dispatch task ran";
  EXPECT_TRUE(LogsNamed("start adapter").empty());
}

// Three finished sessions and two parked ones: /status reports 2 active tasks and 5 kept sessions,
// user-1's own session counted once. Deny and approve both end their turns with a tool result the
// model answers "done".
TEST_F(GatewayTest, StatusCountsBusySessionsAndKeptStates) {
  StartGateway();
  for (std::string u : {"user-1", "user-2", "user-3"}) Push(Msg(u, "hello"));
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = adapter->Texts();
        return std::count(t.begin(), t.end(), "ok") == 3;
      },
      std::chrono::seconds(60)));
  Push(Msg("user-4", std::string(kNeedsApproval)));
  Push(Msg("user-5", std::string(kNeedsApproval)));
  std::string id4 = WaitApproval("chat-user-4");
  std::string id5 = WaitApproval("chat-user-5");
  ASSERT_FALSE(id4.empty());
  ASSERT_FALSE(id5.empty());
  Push(Msg("user-1", "/status"));
  ASSERT_GE(WaitText("活跃任务数: 2\n保留会话数: 5"), 0);
  Push(Msg("user-4", "/deny " + id4));
  ASSERT_GE(WaitText("已拒绝。"), 0);
  Push(Msg("user-5", "/approve " + id5));
  ASSERT_GE(WaitText("已批准。"), 0);
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = adapter->Texts();
        return std::count_if(t.begin(), t.end(), endsWithDone) == 2;
      },
      std::chrono::seconds(60)));
}

// Each command is sent with no session and followed by /help, so a command that answers nothing is
// seen when the next sent text is the help. Unknown ids for /approve and /deny get no reply,
// "/reset now" acts as /new, and /answer needs both an id and a choice before it looks for a
// session.
TEST_F(GatewayTest, CommandRepliesWithoutASession) {
  StartGateway();
  struct Case {
    std::string text;
    std::string want;  // empty: no reply
  } cases[] = {
      {"/stop", "已停止当前任务。"},
      {"/new", "已开始新会话。"},
      {"/reset now", "已开始新会话。"},
      {"/approve", "用法: /approve <id>"},
      {"/deny", "用法: /deny <id>"},
      {"/approve 3", ""},
      {"/deny 3", ""},
      {"/answer 5", "用法: /answer <id> <选项或 q1=选项;q2=选项>"},
      {"/answer 5 2", "没有找到当前会话。"},
      {"/status", "活跃任务数: 0\n保留会话数: 0"},
      {"/help", kHelp},
  };
  for (const auto& c : cases) {
    auto before = adapter->Sent().size();
    Push(Msg("user-a", c.text));
    Push(Msg("user-a", "/help"));
    // One new reply is awaited for a silent command, two otherwise.
    ASSERT_TRUE(Eventually([&] { return adapter->Sent().size() >= before + (c.want.empty() ? 1 : 2); }));
    auto texts = adapter->Texts();
    if (c.want.empty()) {
      EXPECT_EQ(texts[before], kHelp) << c.text << " sends nothing";
    } else {
      EXPECT_EQ(texts[before], c.want) << c.text;
    }
  }
  EXPECT_TRUE(server.Requests().empty());
}

// The ask prompt starts with a fixed heading and holds "ID: `<id>`". The answer's extra spaces are
// tolerated, choice 2 selects label "B", and the model's next request carries "- Lib: B".
TEST_F(GatewayTest, AnswerHandsTheParsedSelectionToTheWaitingQuestion) {
  StartGateway();
  Push(Msg("user-a", std::string(testutil::kAsks)));
  int at = WaitSent([](const std::string& t) { return t.rfind("❓ 请回答以下问题:", 0) == 0; });
  ASSERT_GE(at, 0);
  std::string prompt = adapter->Texts()[at];
  // The id lies between "ID: `", which is 5 characters long, and the next backtick.
  auto idAt = prompt.find("ID: `") + 5;
  std::string id = prompt.substr(idAt, prompt.find('`', idAt) - idAt);
  Push(Msg("user-a", "/answer " + id + "   2 "));
  ASSERT_GE(WaitText("已提交回答。"), 0);
  ASSERT_GE(WaitSent(endsWithDone), 0);
  EXPECT_EQ(RequestsWith("- Lib: B").size(), 1u);
}

// With a 200 ms idle expiry on the fake clock, the session is swept once its turn is over; /status
// then reports 0 and 0, and the next message starts a conversation without the earlier text.
TEST_F(GatewayTest, AnIdleSessionExpiresAndTheNextMessageStartsAfresh) {
  cfg.IdleExpiry = std::chrono::milliseconds(200);
  StartGateway();
  Push(Msg("user-a", "remember pear"));
  ASSERT_GE(WaitText("ok"), 0);
  // The sweep runs every 100 ms of the fake clock; the state is let go once the turn task
  // released it.
  ASSERT_TRUE(Eventually([&] {
    // Only the fake clock moves the sweep, 100 ms per poll.
    clock->Advance(std::chrono::milliseconds(100));
    return !LogsNamed("session expired").empty();
  }));
  auto expired = LogsNamed("session expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].level, base::log::Level::kInfo);
  const std::string key = BuildSessionKey({"weixin", "dm", "chat-user-a", "user-a", ""});
  EXPECT_EQ(LogCapture::FieldOf(expired[0], "session"), key.substr(0, 8));
  Push(Msg("user-a", "/status"));
  ASSERT_GE(WaitText("活跃任务数: 0\n保留会话数: 0"), 0);
  Push(Msg("user-a", "next one"));
  ASSERT_TRUE(Eventually([&] { return RequestsWith("next one").size() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(RequestsWith("next one")[0].body.find("remember pear"), std::string::npos);
}

// user-a's turn is parked on approval while user-b's has finished; advancing 10 minutes per poll
// expires only user-b. /status then counts 1 task and 1 session, and the parked turn still
// completes after /approve.
TEST_F(GatewayTest, ASessionWhoseTurnRunsIsNeverSwept) {
  cfg.IdleExpiry = std::chrono::milliseconds(200);
  StartGateway();
  Push(Msg("user-a", std::string(kNeedsApproval)));
  std::string id = WaitApproval("chat-user-a");
  ASSERT_FALSE(id.empty());
  Push(Msg("user-b", "short"));
  ASSERT_GE(WaitText("ok"), 0);
  ASSERT_TRUE(Eventually([&] {
    clock->Advance(std::chrono::minutes(10));
    return !LogsNamed("session expired").empty();
  }));
  const std::string keyB = BuildSessionKey({"weixin", "dm", "chat-user-b", "user-b", ""});
  auto expired = LogsNamed("session expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(LogCapture::FieldOf(expired[0], "session"), keyB.substr(0, 8));
  Push(Msg("user-a", "/status"));
  ASSERT_GE(WaitText("活跃任务数: 1\n保留会话数: 1"), 0);
  Push(Msg("user-a", "/approve " + id));
  ASSERT_GE(WaitSent(endsWithDone), 0) << ::testing::PrintToString(adapter->Texts());
}

// The sink forwards only to its bound target: an event before any target is dropped,
// clearTarget(a) while b is bound leaves b in place, and after clearTarget(b) events are dropped
// again, so each recorder sees exactly one event.
TEST(SessionEventSinkTest, EventsWithoutATargetAreDroppedAndOnlyTheBoundTargetIsCleared) {
  sessionEventSink sink;
  auto a = std::make_shared<testsupport::RecordingSink>();
  auto b = std::make_shared<testsupport::RecordingSink>();
  event::Event e;
  e.Kind = event::Kind::kText;
  sink.Emit(e);
  sink.setTarget(a);
  sink.Emit(e);
  sink.setTarget(b);
  sink.clearTarget(a);
  sink.Emit(e);
  sink.clearTarget(b);
  sink.Emit(e);
  EXPECT_EQ(a->Events().size(), 1u);
  EXPECT_EQ(b->Events().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::bot
