// `tarnwick run` against the scripted server: what a confined `bash` call cannot reach
// (the program's own files in the project, the credentials file), and every process a
// run starts ending with the program, daemons that left their parent included (a `bash`
// call's or a hook's `setsid sh -c 'sleep &'`), whether the sandbox confines the call or
// not, and loops that keep forking in sessions of their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <string>

#include "base/json.h"
#include "cli_cmd/binary.h"
#include "support/chat_script.h"
#include "support/env_override.h"
#include "support/scripted_server.h"
#include "support/tree_watch.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatTurn;

std::string daemonMarker() {
  static std::atomic<int> counter{0};
  return std::to_string(::getpid()) + "0" + std::to_string(++counter);
}

class RunSandbox : public ::testing::Test {
 protected:
  void SetUp() override { runner_.SetEnv("TEST_KEY", "k"); }

  void writeUserConfig(const std::string& sandboxMode) {
    runner_.Tree().write("home/.config/tarnwick/config.toml",
                         "default_model = \"local\"\n\n[permissions]\nmode = \"allow\"\n\n"
                         "[sandbox]\nbash = \"" +
                             sandboxMode +
                             "\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
                             "base_url = \"" +
                             server_.BaseURL() +
                             "/v1\"\nmodel = \"m\"\napi_key_env = \"TEST_KEY\"\n\n"
                             "[codegraph]\nenabled = false\n");
  }

  // The temporary home and project live outside /tmp: a confined command sees a private
  // /tmp, which would hide them whatever else the sandbox did.
  testsupport::EnvOverride outsideTmp_{{"TMPDIR", "/var/tmp"}};
  testsupport::ScriptedServer server_;
  testsupport::BinaryRunner runner_ = newRunner();
};

TEST_F(RunSandbox, AConfinedCallCannotChangeTheProjectsSettingsOrReadTheCredentials) {
  const std::string secret = "sk-cred-77c1d0";
  runner_.Tree().write("home/.config/tarnwick/credentials", "OTHER_API_KEY=" + secret + "\n");
  const std::map<std::string, std::string> guarded = {
      {"project/.env", "PROJECT_NOTE=1\n"},
      {"project/.mcp.json", "{\"mcpServers\":{}}\n"},
      {"project/tarnwick.toml", "[agent]\n"},
  };
  for (const auto& [rel, text] : guarded) runner_.Tree().write(rel, text);
  writeUserConfig("enforce");
  const std::string command = "cat '" + runner_.ConfigDir() +
                              "/credentials'; echo 'bash = \"off\"' >> tarnwick.toml; "
                              "echo 'BASH_ENV=x' >> .env; rm -f .mcp.json; echo written > f";
  nlohmann::json args = {{"command", command}};
  server_.Enqueue(ChatTurn().ToolCall("call_1", "bash", args.dump()).Response());
  server_.Enqueue(ChatTurn().Text("done").Response());

  auto r = runner_.Run({"run", "try it"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server_.Requests().size(), 2u);
  const std::string body = server_.Requests()[1].body;
  const std::string result = body.substr(std::min(body.find("\"role\":\"tool\""), body.size()));
  EXPECT_EQ(result.find(secret), std::string::npos) << result;
  EXPECT_NE(result.find("credentials: No such file"), std::string::npos) << result;
  for (const auto& [rel, text] : guarded) {
    EXPECT_EQ(testing::TempTree::read(runner_.Tree().path(rel)), text) << rel;
  }
  // The rest of the project stays writable.
  EXPECT_EQ(testing::TempTree::read(runner_.Project() + "/f"), "written\n");
}

TEST_F(RunSandbox, ADaemonStartedByABashCallOrAHookEndsWithTheRun) {
  struct Case {
    const char* name;
    const char* sandbox;
    bool byHook;  // the daemon comes from a hook before the bash call, not from the call
  } cases[] = {
      {"bash call, sandbox off", "off", false},
      {"bash call, sandbox enforced", "enforce", false},
      {"hook", "off", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = "4103." + daemonMarker();
    // Every process the line starts holds the watch's FIFO, in the project where a confined
    // call sees it.
    testing::TreeWatch watch(runner_.Project());
    ASSERT_TRUE(watch.Ok());
    // The line returns once the daemon stands: it says so through a FIFO. Its parent shell
    // has ended by then, so the daemon is nobody's child in the tree the call started.
    const std::string fifo = runner_.Project() + "/daemon-" + marker;
    const std::string line = "exec 9>'" + watch.Path() + "'; mkfifo '" + fifo +
                             "' && { setsid sh -c 'sleep " + marker +
                             " & echo started > \"$0\"' '" + fifo +
                             "' >/dev/null 2>&1 & } && read up < '" + fifo + "'";
    writeUserConfig(c.sandbox);
    std::string command = line;
    if (c.byHook) {
      nlohmann::json hook = nlohmann::json::object({{"match", "bash"}, {"command", line}});
      nlohmann::json settings;
      settings["hooks"]["PreToolUse"] = nlohmann::json::array({hook});
      runner_.Tree().write("home/.tarnwick/settings.json", settings.dump());
      command = "true";
    }
    nlohmann::json args = {{"command", command}};
    server_.Enqueue(ChatTurn().ToolCall("call_1", "bash", args.dump()).Response());
    server_.Enqueue(ChatTurn().Text("done").Response());

    auto r = runner_.Run({"run", "start a daemon"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("done"), std::string::npos) << r.out;
    EXPECT_TRUE(testing::TempTree::exists(fifo))
        << "the daemon line did not run: " << server_.Requests().back().body;
    EXPECT_TRUE(watch.AllKilled()) << "not killed when the program ended:" << watch.Describe();
    EXPECT_TRUE(watch.AllEnded(std::chrono::seconds(60))) << "left:" << watch.Describe();
    ::unlink(runner_.Tree().path("home/.tarnwick/settings.json").c_str());
  }
}

// A bash call starts loops in sessions of their own, out of reach of the call's process
// group, each starting and killing a long sleep over and over, so that the program ends
// them while forks are in progress. Every process of theirs holds a FIFO open: once the
// program has ended, nothing may hold it. The call either returns once the loops stand
// (they are orphans of the program until it ends) or waits for them until a stop signal
// cancels the run.
TEST_F(RunSandbox, LoopsThatKeepForkingEndWithTheRun) {
  constexpr int kLoops = 12;
  struct Case {
    const char* name;
    int signal;  // 0: the run ends by itself
  } cases[] = {{"the run ends", 0}, {"SIGHUP", SIGHUP}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  writeUserConfig("off");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TreeWatch watch;
    ASSERT_TRUE(watch.Ok());
    // The test makes the file go once it has seen the loops stand.
    const std::string go = watch.Path() + ".go";
    const std::string command =
        "exec 9>'" + watch.Path() + "'; " + testing::ForkingLoops(kLoops) + "; " +
        (c.signal != 0 ? "wait" : "until [ -e '" + go + "' ]; do sleep 0.01; done; echo started");
    nlohmann::json args = {{"command", command}};
    const size_t before = server_.Requests().size();
    server_.Enqueue(ChatTurn().ToolCall("call_1", "bash", args.dump()).Response());
    if (c.signal == 0) server_.Enqueue(ChatTurn().Text("done").Response());

    auto child = runner_.Start({"run", "start the loops"});
    ASSERT_TRUE(watch.Await(kLoops)) << "the loops did not start";
    if (c.signal == 0) {
      std::ofstream{go};
    } else {
      ASSERT_TRUE(child->Signal(c.signal));
    }
    auto r = child->Wait();
    EXPECT_FALSE(r.timedOut);
    if (c.signal == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("done"), std::string::npos) << r.out;
      EXPECT_EQ(server_.Requests().size(), before + 2);
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("cancel"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(watch.AllKilled()) << "not killed when the program ended:" << watch.Describe();
    EXPECT_TRUE(watch.AllEnded(std::chrono::seconds(60))) << "left:" << watch.Describe();
  }
}

}  // namespace
}  // namespace tarnwick::cli
