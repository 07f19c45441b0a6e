// /model, /provider and /effort with the background rebuild of the controller, through a
// real rebuild over the composition root against the scripted server.
#include <filesystem>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/load.h"
#include "style/width.h"
#include "switch_chat.h"

namespace tarnwick::cli {
namespace {

using chattest::SwitchChat;

// Each test here starts from the user config that SetUp writes after the base SetUp. EffortCommand
// below calls SwitchChat::SetUp directly and writes its own file instead.
class ModelSwitch : public SwitchChat {
 protected:
  void SetUp() override {
    SwitchChat::SetUp();
    writeUserConfig();
  }
  /// A finished turn on the current controller.
  void turn(const std::string& prompt, const std::string& answer) {
    // n is the count of finished turns this call expects. With two turns done, n is 3: the third
    // answer is queued, and at(n - 1) later picks that third kTurnDone event.
    const size_t n = sink->OfKind(event::Kind::kTurnDone).size() + 1;
    server.Enqueue(testsupport::ChatTurn().Text(answer).Response());
    enter(prompt);
    // Because the ASSERT returns only from this helper, a turn that never finished skips the
    // Update below, but the calling test goes on.
    ASSERT_TRUE(turnsDone(n));
    // The kTurnDone event the sink recorded is also handed to the model's Update, so the TUI is
    // told the turn ended, not only the sink.
    model->Update(tui::Msg(agentEventMsg{sink->OfKind(event::Kind::kTurnDone).at(n - 1)}));
  }
  /// Runs /line and hands the scheduled rebuild's message back.
  void switchWith(const std::string& line) {
    // enter only schedules the rebuild. The flag must be up before deliver runs the returned
    // command and hands its message back, and down once it has.
    tui::Cmd cmd = enter(line);
    ASSERT_TRUE(model->modelSwitchPending) << line << ": " << last();
    deliver(cmd);
    ASSERT_FALSE(model->modelSwitchPending);
  }
  /// A project file with the providers local (m1) and proj (its keys given).
  std::string projectProviders(const std::string& projKeys) const {
    // Both providers share this head: the scripted server's address and the TW_KEY variable. local
    // always lists m1, and proj gets the caller's lines, such as models = ["p1"] or a reasoning
    // protocol with a default model.
    const std::string head = "kind = \"openai\"\nbase_url = \"" + server.BaseURL() + "/v1\"\napi_key_env = \"TW_KEY\"\n";
    return "[[providers]]\nname = \"local\"\n" + head + "models = [\"m1\"]\n\n[[providers]]\nname = \"proj\"\n" + head +
           projKeys;
  }
  bool hasNotice(size_t from, const std::string& text) const {
    // Only lines added after index from are searched. A notice must equal a whole line, two-space
    // bullet prefix included, not merely contain the text.
    const std::vector<std::string> out = since(from);
    return std::find(out.begin(), out.end(), "  · " + text) != out.end();
  }
};

TEST_F(ModelSwitch, ASwitchCarriesTheConversationAndPersistsTheDefault) {
  chatTUI& m = startOn("local/m1");
  turn("hello", "hi there");
  const auto first = m.ctrl;
  const size_t before = m.transcript.size();
  tui::Cmd cmd = enter("/model local/m2");
  // The persisted default and the switching notice are already in the transcript and the file
  // before the rebuild is delivered, so persisting does not wait for the new controller.
  ASSERT_TRUE(m.modelSwitchPending);
  EXPECT_TRUE(hasNotice(before, "model: persisted (ref=local/m2, path=" + config::UserConfigPath() + ")"));
  EXPECT_TRUE(hasNotice(before, "switching to local/m2…"));
  EXPECT_NE(userConfig().find("default_model = \"local/m2\""), std::string::npos) << userConfig();

  // While the rebuild is pending Enter keeps the line.
  type("again");
  key("enter");
  EXPECT_EQ(m.input.Value(), "again");
  EXPECT_EQ(m.state, 0);

  deliver(cmd);
  EXPECT_NE(m.ctrl, first);
  EXPECT_EQ(m.modelRef, "local/m2");
  // The replaced controller is kept in oldControllers rather than closed, so the swap adds exactly
  // one entry.
  ASSERT_EQ(m.oldControllers.size(), 1u);
  EXPECT_EQ(m.oldControllers[0], first) << "the replaced controller stays open until the chat ends";
  EXPECT_EQ(last(), "  · switched to " + m.label + " (conversation carried over; prompt cache resets)");

  // The input still holds "again" from the refused Enter, so it is cleared before turn enters that
  // prompt again.
  m.input.Reset();
  turn("again", "ok");
  const std::string body = server.Requests().back().body;
  // The new request names m2 yet carries "hello" from the turn on the first controller, which
  // proves the conversation was carried over.
  EXPECT_NE(body.find("\"model\":\"m2\""), std::string::npos) << body;
  EXPECT_NE(body.find("hello"), std::string::npos) << body;
}

TEST_F(ModelSwitch, EveryRebuildKeepsTheApprovalModeInUse) {
  // Each mode gets a fresh chat. Setting yolo first and then the mode makes the mode in use differ
  // from the launch one, and both a /model and a /provider rebuild must keep it.
  for (const char* mode : {"ask", "auto", "yolo"}) {
    SCOPED_TRACE(mode);
    chatTUI& m = startOn("local/m1");
    // Launched in YOLO, then changed on the screen.
    m.ctrl->SetToolApprovalMode("yolo");
    m.ctrl->SetToolApprovalMode(mode);
    switchWith("/model local/m2");
    EXPECT_EQ(m.ctrl->ToolApprovalMode(), mode);
    switchWith("/provider other");
    EXPECT_EQ(m.ctrl->ToolApprovalMode(), mode);
    EXPECT_EQ(m.modelRef, "other/o1");
    // Old and current controllers are closed and the list emptied before the next iteration starts
    // another chat.
    for (auto& c : m.oldControllers) c->Close();
    m.oldControllers.clear();
    m.ctrl->Close();
  }
}

TEST_F(ModelSwitch, RefusalsAndTheBareProviderName) {
  chatTUI& m = startOn("local/m1");
  const std::string saved = userConfig();
  // Asking for the current reference is refused before any persist, so the user file stays exactly
  // as saved.
  enter("/model local/m1");
  EXPECT_EQ(last(), "  · already on local/m1");
  EXPECT_FALSE(m.pendingModelSwitch);
  EXPECT_EQ(userConfig(), saved);

  // Two words: the first is the reference.
  switchWith("/model local/m2 extra");
  EXPECT_EQ(m.modelRef, "local/m2");

  // A bare provider name is taken as the reference itself, so neither listing finds an entry equal
  // to "local" to mark active.
  switchWith("/model local");
  EXPECT_EQ(m.modelRef, "local");
  m.showModels();
  EXPECT_EQ(style::Strip(last()).find("active"), std::string::npos) << last();
  m.showProviders();
  EXPECT_EQ(style::Strip(last()).find("active"), std::string::npos) << last();

  // Without a buildController the command is refused outright instead of scheduling a rebuild.
  m.buildController = nullptr;
  enter("/model local/m1");
  EXPECT_EQ(last(), "  · model switching is unavailable in this session");
}

TEST_F(ModelSwitch, AFailedRebuildKeepsTheOldController) {
  chatTUI& m = startOn("local/m1");
  // The effort row is read once so its value can be compared after the failed rebuild.
  m.refreshEffortStatus();
  const auto first = m.ctrl;
  const std::string effort = m.effortLevel;
  const size_t before = m.transcript.size();
  tui::Cmd cmd = enter("/model nosuch/x");
  EXPECT_TRUE(hasNotice(before, "switching to nosuch/x…"));
  // The second new line reports the refused persist.
  EXPECT_NE(since(before)[1].find("model: persist refused: "), std::string::npos) << since(before)[1];
  deliver(cmd);
  // After the failed rebuild the controller, reference and effort row are unchanged and nothing is
  // parked in oldControllers. The last line names the bad reference.
  EXPECT_EQ(m.ctrl, first);
  EXPECT_EQ(m.modelRef, "local/m1");
  EXPECT_EQ(m.effortLevel, effort);
  EXPECT_TRUE(m.oldControllers.empty());
  EXPECT_TRUE(last().starts_with("  · model: ")) << last();
  EXPECT_NE(last().find("nosuch"), std::string::npos) << last();
}

TEST_F(ModelSwitch, AProjectOnlyReferenceIsRefusedForTheUserFileAndStillUsed) {
  // The project's providers replace the user's list, so it names local as well.
  tmp_.write("project/tarnwick.toml", projectProviders("models = [\"p1\"]\n"));
  // With the project trusted, proj/p1 is a valid reference. Its persist is refused with the
  // reference echoed at the end, yet the switch still happens and the next request asks for p1.
  trustProject();
  chatTUI& m = startOn("local/m1");
  const size_t before = m.transcript.size();
  switchWith("/model proj/p1");
  const std::vector<std::string> out = since(before);
  ASSERT_GE(out.size(), 2u);
  EXPECT_TRUE(out[1].starts_with("  · model: persist refused: ")) << out[1];
  EXPECT_TRUE(out[1].ends_with("(ref=proj/p1)")) << out[1];
  EXPECT_EQ(m.modelRef, "proj/p1");
  turn("hi", "ok");
  EXPECT_NE(server.Requests().back().body.find("\"model\":\"p1\""), std::string::npos);
}

TEST_F(ModelSwitch, ListingsAndProviderChoices) {
  // One provider with three models, one with one, one whose key variable is unset.
  writeUserConfig("[[providers]]\nname = \"nokey\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
                  "api_key_env = \"TW_UNSET_KEY\"\nmodels = [\"n1\"]\n\n",
                  "\"m1\", \"m2\", \"m3\"");
  chatTUI& m = startOn("local/m1");
  // The listing holds local's three models and other/o1 but nothing from nokey, whose key variable
  // is unset. Only the current reference is marked active.
  m.showModels();
  EXPECT_EQ(style::Strip(last()),
            "models (/model <provider/model> to switch)\n  local/m1  active\n  local/m2\n  local/m3\n  other/o1\n"
            "  switch with /model <provider/model>");
  // A width of 0 renders exactly as a width of 80.
  EXPECT_EQ(chatTUI::renderModels(0, {"a/b"}, "a/b"), chatTUI::renderModels(80, {"a/b"}, "a/b"));
  m.showProviders();
  // A provider with several models shows their count, while one with a single model shows that
  // model's name.
  EXPECT_EQ(style::Strip(last()),
            "providers (/provider <name> to switch)\n"
            "  local             3 models              openai  active\n"
            "  other             o1                    openai\n"
            "  switch with /provider <name>");

  // nokey is unknown to /provider too. Once modelRef is set by hand to other/o1, /provider other
  // reports the model already in use.
  enter("/provider nokey");
  EXPECT_EQ(last(), "  · unknown provider \"nokey\"");
  enter("/provider local");
  EXPECT_EQ(last(), "  · already using provider local");
  m.modelRef = "other/o1";
  enter("/provider other");
  EXPECT_EQ(last(), "  · already on other/o1");
  // Choosing a provider with several models only lists them to pick from; no rebuild is scheduled.
  enter("/provider local");
  EXPECT_EQ(style::Strip(last()), "Select a model from local\n  m1\n  m2\n  m3\n  switch with /model local/<model>");
  EXPECT_FALSE(m.modelSwitchPending);

  // With TW_KEY unset no provider is listed, leaving only the header and the hint.
  env_.Unset("TW_KEY");
  m.showModels();
  EXPECT_EQ(style::Strip(last()), "models (/model <provider/model> to switch)\n  switch with /model <provider/model>");
}

class EffortCommand : public ModelSwitch {
 protected:
  // SetUp skips ModelSwitch::SetUp and writes a user file with an anthropic provider ant added. It
  // then inserts reasoning_protocol = "openai" just before local's models line, since a replace of
  // length 0 inserts.
  void SetUp() override {
    SwitchChat::SetUp();
    writeUserConfig(
        "[[providers]]\nname = \"ant\"\nkind = \"anthropic\"\nbase_url = \"http://127.0.0.1:9\"\n"
        "api_key_env = \"TW_KEY\"\nmodels = [\"claude-x\"]\n\n");
    // local speaks the OpenAI reasoning protocol, so its effort can be set.
    std::string cfg = userConfig();
    cfg.replace(cfg.find("models = [\"m1\""), 0, "reasoning_protocol = \"openai\"\n");
    tmp_.write("xdg/tarnwick/config.toml", cfg);
  }
  // Reads the user file afresh on each call and copies the named entry out, giving nullopt when
  // there is no such provider.
  std::optional<config::ProviderEntry> userEntry(const std::string& name) const {
    config::Config cfg = config::LoadForEdit(config::UserConfigPath());
    const config::ProviderEntry* p = cfg.Provider(name);
    return p ? std::optional(*p) : std::nullopt;
  }
};

TEST_F(EffortCommand, SetsTheLevelAndRebuilds) {
  chatTUI& m = startOn("local/m1");
  m.refreshEffortStatus();
  EXPECT_EQ(m.effortLevel, "auto");
  enter("/effort");
  EXPECT_EQ(last(), "  · effort for local: auto (default: auto; options: auto|low|medium|high)");
  // More than one word is rejected with the usage line, rather than the first word being taken as
  // /model does.
  enter("/effort high max");
  EXPECT_EQ(last(), "  · usage: /effort auto|low|medium|high");

  const size_t before = m.transcript.size();
  tui::Cmd cmd = enter("/effort high");
  // The new level is written to the user file at once, but effortLevel only changes when the
  // rebuild is delivered, which also parks the old controller.
  EXPECT_EQ(since(before), (std::vector<std::string>{"  · setting effort for local to high…",
                                                     "  · effort for local set to high"}));
  EXPECT_EQ(userEntry("local")->Effort, "high");
  EXPECT_EQ(m.effortLevel, "auto") << "the row changes with the swap";
  deliver(cmd);
  EXPECT_EQ(m.effortLevel, "high");
  EXPECT_EQ(m.oldControllers.size(), 1u);

  cmd = enter("/effort auto");
  EXPECT_EQ(last(), "  · effort for local set to auto");
  // auto is stored by clearing Effort to an empty string rather than writing "auto".
  EXPECT_EQ(userEntry("local")->Effort, "");
  deliver(cmd);
  EXPECT_EQ(m.effortLevel, "auto");
}

TEST_F(EffortCommand, NotConfigurableNeverReadsTheArgument) {
  // other has no reasoning protocol, so the command is refused whatever words follow, and no
  // rebuild is scheduled.
  chatTUI& m = startOn("other/o1");
  enter("/effort bogus words here");
  EXPECT_EQ(last(), "  · effort is not configurable for other");
  EXPECT_FALSE(m.modelSwitchPending);
}

TEST_F(EffortCommand, AnthropicGetsAdaptiveThinkingWithALevel) {
  chatTUI& m = startOn("ant/claude-x");
  enter("/effort auto");
  EXPECT_EQ(userEntry("ant")->Thinking, "") << "auto leaves thinking alone";
  // The first /effort is never delivered, so the pending flag is cleared by hand to let the second
  // one through.
  m.modelSwitchPending = false;
  enter("/effort medium");
  EXPECT_EQ(userEntry("ant")->Effort, "medium");
  // A real level sets Effort and also switches Thinking to adaptive, whereas auto left Thinking
  // empty.
  EXPECT_EQ(userEntry("ant")->Thinking, "adaptive");
}

TEST_F(EffortCommand, AProjectOnlyProviderIsCopiedIntoTheUserFile) {
  tmp_.write("project/tarnwick.toml",
             projectProviders("reasoning_protocol = \"openai\"\nmodel = \"p2\"\n"));
  trustProject();
  // proj exists only in the trusted project file. /effort low copies that entry, its default model
  // p2 included, into the user file with the new level, and the rebuild keeps proj/p2.
  chatTUI& m = startOn("proj/p2");
  tui::Cmd cmd = enter("/effort low");
  ASSERT_TRUE(m.modelSwitchPending) << last();
  const auto entry = userEntry("proj");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Effort, "low");
  EXPECT_EQ(entry->Model, "p2");
  deliver(cmd);
  EXPECT_EQ(m.modelRef, "proj/p2");
}

}  // namespace
}  // namespace tarnwick::cli

namespace tarnwick::cli {
namespace {

// The conversation log is claimed by the running controller; a switch hands the same log
// over to the new one, and a failed switch leaves it with the old one.
TEST_F(ModelSwitch, TheConversationLogFollowsTheSwitch) {
  chatTUI& m = startOn("local/m1");
  // The log directory is created and the path given to the first controller before any turn, so
  // the first turn is written there.
  const std::string log = tmp_.path("sessions/chat.jsonl");
  std::filesystem::create_directories(tmp_.path("sessions"));
  m.ctrl->SetSessionPath(log);
  turn("hello", "hi there");
  ASSERT_NE(::tarnwick::testing::TempTree::read(log).find("hello"), std::string::npos);

  // A failed switch is delivered like a good one, and the next turn still lands in the same log
  // through the old controller.
  tui::Cmd failed = enter("/model nosuch/x");
  deliver(failed);
  m.input.Reset();
  turn("still here", "ok");
  EXPECT_NE(::tarnwick::testing::TempTree::read(log).find("still here"), std::string::npos)
      << "after a failed switch the old controller still writes its log";

  const auto first = m.ctrl;
  tui::Cmd cmd = enter("/model local/m2");
  deliver(cmd);
  ASSERT_NE(m.ctrl, first) << last();
  // The new controller takes over the same session path, so the log ends up holding turns from
  // before and after the switch.
  EXPECT_EQ(m.ctrl->SessionPath(), log);
  m.input.Reset();
  turn("after the switch", "fine");
  const std::string written = ::tarnwick::testing::TempTree::read(log);
  EXPECT_NE(written.find("hello"), std::string::npos) << written;
  EXPECT_NE(written.find("after the switch"), std::string::npos) << written;
}

}  // namespace
}  // namespace tarnwick::cli
