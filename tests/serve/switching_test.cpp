/*
 * Tests model and effort switching on the serve Server. A table test of applyEffortEdit comes
 * first, then fixture tests that write a config, script the fake model's answers, call Start(),
 * and drive turns through the controller or the HTTP API. Each test checks one thing: whether
 * ctl() is replaced, whether the session log and conversation carry across, what the user config
 * file holds afterwards, or that a bad or badly timed switch is refused. ChatRequests(name) reads
 * back what each provider endpoint received, which is how the tests see what the active controller
 * sent.
 */
#include "serve/switching.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <future>
#include <set>

#include "agent/log_file.h"
#include "config/load.h"
#include "hook/hook.h"
#include "fileutil/path.h"
#include "plugin/plugin_test_util.h"
#include "serve/server.h"
#include "serve_fixture.h"

namespace tarnwick::serve {
namespace {

using testutil::ServeTest;
using namespace std::chrono_literals;

// Each case builds one provider entry. When inFile is false the config has no providers at all,
// and the test still expects cfg.Provider("a") afterwards, so applyEffortEdit must copy the entry
// in. An anthropic entry with empty Thinking gets "adaptive" only when a level is set. An existing
// Thinking value is kept, and openai entries are left with none.
TEST(ApplyEffortEdit, WritesTheLevelWithTheThinkingModeAnAnthropicProviderNeeds) {
  struct Case {
    std::string name;
    std::string kind;
    std::string thinking;
    bool inFile;
    std::string level;
    std::string wantThinking;
  };
  const Case cases[] = {
      {"anthropic without thinking", "anthropic", "", true, "high", "adaptive"},
      {"automatic leaves thinking alone", "anthropic", "", true, "", ""},
      {"anthropic with its own thinking", "anthropic", "enabled", true, "high", "enabled"},
      {"openai never thinks", "openai", "", true, "high", ""},
      {"only in the project: copied in", "anthropic", "", false, "low", "adaptive"},
  };
  for (const Case& c : cases) {
    config::ProviderEntry entry;
    entry.Name = "a";
    entry.Kind = c.kind;
    entry.BaseURL = "http://127.0.0.1:1/v1";
    entry.Model = "claude-x";
    entry.Models = {"claude-x"};
    entry.Thinking = c.thinking;
    config::Config cfg;
    // Clearing makes the pushed entry the only provider, or leaves none when inFile is false.
    cfg.Providers.clear();
    if (c.inFile) cfg.Providers.push_back(entry);
    ASSERT_TRUE(applyEffortEdit(cfg, entry, c.level)) << c.name;
    const config::ProviderEntry* p = cfg.Provider("a");
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->Effort, c.level) << c.name;
    EXPECT_EQ(p->Thinking, c.wantThinking) << c.name;
    // Checking BaseURL shows the whole entry is stored, not just the effort and thinking fields.
    EXPECT_EQ(p->BaseURL, entry.BaseURL) << c.name;
  }
}

class Switching : public ServeTest {};

TEST_F(Switching, ModelSwitchKeepsTheLogAndCarriesTheConversation) {
  WriteConfig();
  Answer("p1", "first answer");
  Server& s = Start();
  ASSERT_TRUE(Turn("remember the word kestrel"));
  // ctl() hands out a shared handle, so the comparison below shows a new controller object
  // replaced the old one.
  auto old = s.ctl();
  std::string log = old->SessionPath();

  ASSERT_TRUE(s.switchModel(base::Context(), "p2/m2"));
  auto now = s.ctl();
  EXPECT_NE(now, old);
  EXPECT_EQ(now->Label(), "m2");
  EXPECT_EQ(s.modelRef(), "p2/m2");
  // The new controller keeps the old session path, so it goes on writing the same log file.
  EXPECT_EQ(now->SessionPath(), log);

  ASSERT_TRUE(Turn("and now?"));
  // p2 got one request holding the first prompt, p1's answer and the new input, so the switch
  // carried the full history over.
  auto sent = ChatRequests("p2");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("remember the word kestrel"), std::string::npos);
  EXPECT_NE(sent[0].body.find("first answer"), std::string::npos);
  EXPECT_NE(sent[0].body.find("and now?"), std::string::npos);
  EXPECT_EQ(ChatRequests("p1").size(), 1u);

  // Both turns end up in the one log.
  auto saved = agent::LoadSession(log);
  ASSERT_TRUE(saved);
  std::string all;
  // Each message's text is joined with newlines so one search covers the whole saved log.
  for (const auto& m : (*saved)->Snapshot()) all += provider::ContentString(m.Content) + "\n";
  EXPECT_NE(all.find("kestrel"), std::string::npos);
  EXPECT_NE(all.find("and now?"), std::string::npos);
}

TEST_F(Switching, AnOpenEventStreamKeepsReceivingAcrossASwitch) {
  WriteConfig();
  Answer("p2", "answer from p2");
  Server& s = Start();
  int port = Listen();
  ASSERT_GT(port, 0);
  std::mutex mu;
  std::string streamed;
  std::atomic<bool> done{false};
  // The reader keeps a streaming GET open on its own thread. Its callback returns false once done
  // is set, and stop_() shuts the server, so join() returns.
  std::thread reader([&] {
    httplib::Client events("127.0.0.1", port);
    events.Get("/events", [&](const char* data, size_t n) {
      std::lock_guard lock(mu);
      streamed.append(data, n);
      return !done.load();
    });
  });
  // has() polls until the needle appears, locking the buffer the reader thread appends to.
  auto has = [&](const std::string& needle) {
    return tarnwick::testing::Eventually([&] {
      std::lock_guard lock(mu);
      return streamed.find(needle) != std::string::npos;
    });
  };
  // Waiting for the connect line ensures the stream is already open before the switch happens.
  EXPECT_TRUE(has(": connected"));
  httplib::Client cli("127.0.0.1", port);
  // The padded "/model" input is still recognised as a command. It answers 204 and switches at
  // once, while ordinary input answers 202 and starts a turn.
  auto sw = cli.Post("/submit", R"({"input":"  /model p2/m2  "})", "application/json");
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->status, 204) << sw->body;
  EXPECT_EQ(s.modelRef(), "p2/m2");
  auto turn = cli.Post("/submit", R"({"input":"hi"})", "application/json");
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->status, 202);
  EXPECT_TRUE(has("answer from p2"));
  EXPECT_TRUE(has("\"kind\":\"turn_done\""));
  // An unknown provider fails with 500, and the body carries the "switch model: " prefix.
  auto failed = cli.Post("/submit", R"({"input":"/model nope/x"})", "application/json");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_TRUE(failed->body.starts_with("switch model: ")) << failed->body;
  done = true;
  stop_();
  reader.join();
}

TEST_F(Switching, WithoutALogPathTheNewControllerGetsOneInTheSessionDirectory) {
  WriteConfig();
  // Without a log path the first controller has an empty SessionPath. The switch then makes a file
  // in SessionDir whose name ends in "-m2.jsonl".
  Server& s = Start("", /*withLog=*/false);
  ASSERT_EQ(s.ctl()->SessionPath(), "");
  ASSERT_TRUE(s.switchModel(base::Context(), "p2/m2"));
  std::string path = s.ctl()->SessionPath();
  EXPECT_EQ(fileutil::DirName(path), SessionDir());
  EXPECT_TRUE(path.ends_with("-m2.jsonl")) << path;
}

TEST_F(Switching, AFailedSwitchLeavesTheOldControllerServed) {
  WriteConfig();
  Server& s = Start();
  ASSERT_TRUE(Turn("hello"));
  auto old = s.ctl();
  // The failed switch returns an error status. ctl() stays the same object and modelRef stays
  // empty because no switch succeeded.
  auto st = s.switchModel(base::Context(), "nope/x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("switch model: ")) << st.error().message();
  EXPECT_EQ(s.ctl(), old);
  EXPECT_EQ(s.modelRef(), "");
  // Still working, on its own provider, and still writing its log.
  ASSERT_TRUE(Turn("again"));
  EXPECT_EQ(ChatRequests("p1").size(), 2u);
  EXPECT_TRUE(old->Snapshot());
  auto saved = agent::LoadSession(old->SessionPath());
  ASSERT_TRUE(saved);
  // Two turns on the old controller give five stored messages in its log.
  EXPECT_EQ((*saved)->Snapshot().size(), 5u);  // system, two prompts, two answers
}

TEST_F(Switching, NoSwitchWhileATurnRuns) {
  WriteConfig();
  // HoldAnswers keeps p1's reply pending until Release(), and WaitForRequests(1) ensures the turn
  // is in flight before the switches are tried.
  HoldAnswers("p1", "late");
  Server& s = Start();
  auto old = s.ctl();
  old->Submit("take your time");
  ASSERT_TRUE(model_.WaitForRequests(1, 30s));
  ASSERT_TRUE(old->Running());
  std::string before = tmp_.read(UserConfig());

  auto m = s.switchModel(base::Context(), "p2/m2");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "cannot switch model while a turn is running");
  auto e = s.switchEffort(base::Context(), "high");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "cannot change effort while a turn is running");
  EXPECT_EQ(s.ctl(), old);
  // Comparing the raw file text proves the refused effort change wrote nothing to the user config.
  EXPECT_EQ(tmp_.read(UserConfig()), before);

  Release();  // the turn goes on
  ASSERT_TRUE(WaitEvent("\"kind\":\"turn_done\""));
  bool sawLate = false;
  // seen holds the events the fixture collected. Finding "late" shows the held turn finished with
  // its own answer after the refused switches.
  for (const auto& ev : seen) sawLate |= ev.find("late") != std::string::npos;
  EXPECT_TRUE(sawLate);  // the turn went on to its end
}

TEST_F(Switching, TheReplacedControllersMcpServerIsGone) {
  // Tagging with the process id lets LiveChildrenRunning pick out only this test's plugin
  // processes.
  std::string tag = "switchtag" + std::to_string(::getpid());
  WriteConfig("p1/m1", "\n[[plugins]]\nname = \"fx\"\ncommand = \"" + plugin::testutil::kFixture +
                           "\"\nargs = [\"serve\", \"--tag\", \"" + tag + "\"]\n");
  Server& s = Start();
  std::vector<int> before;
  ASSERT_TRUE(tarnwick::testing::Eventually([&] {
    before = plugin::testutil::LiveChildrenRunning(tag);
    return !before.empty();
  }));
  ASSERT_TRUE(s.switchModel(base::Context(), "p2/m2"));
  // Passes only when every child of the first controller has exited and at least one child is
  // running again, the new controller's own plugin.
  EXPECT_TRUE(tarnwick::testing::Eventually([&] {
    auto live = plugin::testutil::LiveChildrenRunning(tag);
    for (int pid : before) {
      if (std::find(live.begin(), live.end(), pid) != live.end()) return false;
    }
    return !live.empty();  // the new controller's own server runs
  }));
}

TEST_F(Switching, EffortIsSavedAndTakesEffectAtOnce) {
  WriteConfig();
  Server& s = Start();
  // The level is trimmed and lowercased: "  HIGH " is saved as "high". Afterwards modelRef reads
  // "p1/m1" even though no model switch was made.
  ASSERT_TRUE(s.switchEffort(base::Context(), "  HIGH ")) << "switch";
  auto cfg = config::LoadForEdit(UserConfig());
  ASSERT_NE(cfg.Provider("p1"), nullptr);
  EXPECT_EQ(cfg.Provider("p1")->Effort, "high");
  EXPECT_EQ(s.modelRef(), "p1/m1");
  ASSERT_TRUE(Turn("think hard"));
  auto sent = ChatRequests("p1");
  ASSERT_EQ(sent.size(), 1u);
  // The next request to p1 carries the saved level as reasoning_effort, so the change applies
  // without a restart.
  EXPECT_NE(sent[0].body.find("\"reasoning_effort\":\"high\""), std::string::npos) << sent[0].body;

  // "auto" saves the automatic (empty) level.
  ASSERT_TRUE(s.switchEffort(base::Context(), "auto"));
  EXPECT_EQ(config::LoadForEdit(UserConfig()).Provider("p1")->Effort, "");
}

TEST_F(Switching, EffortErrorsNameWhatFailed) {
  WriteConfig("p2/m2");
  Server& s = Start();
  auto old = s.ctl();
  struct Case {
    std::string level;
    std::string want;
  } const cases[] = {
      {"high", "effort is not configurable for p2"},
  };
  for (const auto& c : cases) {
    auto st = s.switchEffort(base::Context(), c.level);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  ASSERT_TRUE(s.switchModel(base::Context(), "p1/m1"));
  // After switching to p1 the provider accepts effort, so an unknown level now fails with a usage
  // message instead.
  auto bad = s.switchEffort(base::Context(), "sideways");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("usage"), std::string::npos) << bad.error().message();
}

TEST_F(Switching, AnAnthropicProviderOnlyInTheProjectIsCopiedWithAdaptiveThinking) {
  WriteConfig("a/claude-x");
  // Provider "a" is declared only in the project file. The assertions that follow show it resolves
  // through the layered config but is absent from the user config.
  tmp_.write("project/tarnwick.toml",
             "\n[[providers]]\nname = \"a\"\nkind = \"anthropic\"\nbase_url = \"" + model_.BaseURL() +
                 "/a\"\napi_key_env = \"TW_KEY\"\nmodels = [\"claude-x\"]\n");
  ASSERT_TRUE(hook::Trust(project_));  // an untrusted project's providers are held back
  auto layered = config::Load();
  ASSERT_TRUE(layered);
  ASSERT_TRUE(layered->ResolveModel("a/claude-x"));
  ASSERT_EQ(config::LoadForEdit(UserConfig()).Provider("a"), nullptr);
  Server& s = Start();
  // switchEffort copies "a" into the user config with its kind, the new level and adaptive
  // thinking.
  ASSERT_TRUE(s.switchEffort(base::Context(), "high"));
  auto cfg = config::LoadForEdit(UserConfig());
  const config::ProviderEntry* a = cfg.Provider("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Kind, "anthropic");
  EXPECT_EQ(a->Effort, "high");
  EXPECT_EQ(a->Thinking, "adaptive");
  EXPECT_EQ(s.modelRef(), "a/claude-x");
}

TEST_F(Switching, EffortWorksWithAPlannerModel) {
  WriteConfig("p1/m1", "\n[agent]\nplanner_model = \"p2/m2\"\n");
  Server& s = Start();
  ASSERT_EQ(s.ctl()->Label(), "m1 + planner m2");
  auto old = s.ctl();
  // An effort change builds a new controller but keeps the planner setup, as the unchanged label
  // shows.
  ASSERT_TRUE(s.switchEffort(base::Context(), "high"));
  EXPECT_NE(s.ctl(), old);
  EXPECT_EQ(config::LoadForEdit(UserConfig()).Provider("p1")->Effort, "high");
  EXPECT_EQ(s.ctl()->Label(), "m1 + planner m2");
}

}  // namespace
}  // namespace tarnwick::serve
