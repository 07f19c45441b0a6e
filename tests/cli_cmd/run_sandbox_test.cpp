// `tarnwick run` against the scripted server: what a confined `bash` call cannot reach
// (the program's own files in the project, the credentials file), and every process a
// run starts ending with the program, daemons that left their parent included (a `bash`
// call's or a hook's `setsid sh -c 'sleep &'`), whether the sandbox confines the call or
// not.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli_cmd/binary.h"
#include "support/chat_script.h"
#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/scripted_server.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatTurn;

/// Live processes whose command line holds text.
std::vector<int> liveWithCommandLine(const std::string& text) {
  std::vector<int> out;
  for (const auto& [pid, st] : testing::LiveProcesses()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::stringstream cmd;
    cmd << in.rdbuf();
    if (cmd.str().find(text) != std::string::npos) out.push_back(pid);
  }
  return out;
}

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
    // The line returns once the daemon stands: it says so through a FIFO. Its parent shell
    // has ended by then, so the daemon is nobody's child in the tree the call started.
    const std::string fifo = runner_.Project() + "/daemon-" + marker;
    const std::string line = "mkfifo '" + fifo + "' && { setsid sh -c 'sleep " + marker +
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
    EXPECT_TRUE(testing::Eventually([&] { return liveWithCommandLine(marker).empty(); }))
        << "left: sleep " << marker;
    // Whatever the outcome, nothing of this case outlives the test.
    for (int pid : liveWithCommandLine(marker)) ::kill(pid, SIGKILL);
    ::unlink(runner_.Tree().path("home/.tarnwick/settings.json").c_str());
  }
}

}  // namespace
}  // namespace tarnwick::cli
