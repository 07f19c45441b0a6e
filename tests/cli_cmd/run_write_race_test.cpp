// `tarnwick run` as an ordinary user with the sandbox enforced: a background job of the
// model's own keeps swapping the link `d` in the project between a folder inside and one
// outside while the model writes many files through `d`. Every write lands inside or is
// refused; none lands outside, whichever way the link points at any moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli_cmd/binary.h"
#include "support/chat_script.h"
#include "support/env_override.h"
#include "support/link_flipper.h"
#include "support/proc_watch.h"
#include "support/scripted_server.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatTurn;

// The unprivileged user the program runs as.
constexpr uid_t kNobody = 65534;

// Why the race cannot be run here, or "" when it can: the program must run as another user
// than root (root passes every permission check the way out would meet), with bubblewrap
// working for that user.
std::string raceUnavailable() {
  if (::geteuid() != 0) return "needs root, to start the program as an ordinary user";
  const std::string probe = "setpriv --reuid=" + std::to_string(kNobody) +
                            " --regid=" + std::to_string(kNobody) +
                            " --clear-groups bwrap --unshare-pid --die-with-parent "
                            "--ro-bind / / --dev /dev --proc /proc true >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) {
    return "bubblewrap (with user namespaces) does not run for an ordinary user here";
  }
  return "";
}

// Live processes whose command line holds text: what the flipping job left, if anything.
std::vector<int> raceLeftovers(const std::string& text) {
  std::vector<int> out;
  for (const auto& [pid, st] : testing::LiveProcesses()) {
    std::string cmd = testing::TempTree::read("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd.find(text) != std::string::npos) out.push_back(pid);
  }
  return out;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(RunWriteRace, ALinkSwappedByABackgroundJobNeverCarriesAWriteOutOfTheWorkspace) {
  if (std::string why = raceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // Outside /tmp: a confined command sees a private /tmp.
  testsupport::EnvOverride outsideTmp{{"TMPDIR", "/var/tmp"}};
  testsupport::ScriptedServer server;
  testsupport::BinaryRunner runner = newRunner();
  runner.RunAs(kNobody, kNobody);
  runner.SetEnv("TEST_KEY", "k");
  runner.SetBound(std::chrono::minutes(8));
  runner.Tree().write("home/.config/tarnwick/config.toml",
                      "default_model = \"local\"\n\n[permissions]\nmode = \"allow\"\n\n"
                      "[sandbox]\nbash = \"enforce\"\n\n[[providers]]\nname = \"local\"\n"
                      "kind = \"openai\"\nbase_url = \"" +
                          server.BaseURL() +
                          "/v1\"\nmodel = \"m\"\napi_key_env = \"TEST_KEY\"\n\n"
                          "[codegraph]\nenabled = false\n");

  // A folder the same user may write, outside the workspace: a write that escapes lands.
  testing::TempTree away;
  const std::string outside = away.mkdir("outside");
  ::chmod(away.root().c_str(), 0777);
  ::chmod(outside.c_str(), 0777);
  const std::string project = runner.Project();
  runner.Tree().mkdir("project/inside");
  ASSERT_EQ(::symlink("inside", (project + "/d").c_str()), 0);
  ASSERT_EQ(::mkfifo((project + "/ready").c_str(), 0600), 0);

  // The job swaps the link by rename, so `d` always exists, and says it runs through the
  // FIFO once it has swapped a hundred times.
  const std::string marker = "tw-flip-" + std::to_string(::getpid());
  const std::string flipper =
      "exec perl -e 'my ($p, $out) = @ARGV; chdir $p or die; my $n = 0; while (1) { "
      "for my $t (\"inside\", $out) { unlink \"d.new\"; symlink($t, \"d.new\") and "
      "rename(\"d.new\", \"d\"); } "
      "if (++$n == 100) { open(my $f, \">\", \"ready\") or die; print $f \"up\\n\"; close $f; } "
      "}' '" +
      project + "' '" + outside + "' " + marker;
  const auto bgTurn =
      ChatTurn()
          .ToolCall("call_bg", "bash",
                    nlohmann::json{{"command", flipper}, {"run_in_background", true}}.dump())
          .Response();
  const auto waitTurn =
      ChatTurn()
          .ToolCall("call_wait", "bash", nlohmann::json{{"command", "read up < ready"}}.dump())
          .Response();
  // Turns of writes follow until the writes have met the link both ways, however the
  // scheduler shares the machine between the job and the program: at least kMinTurns, at
  // most kMaxTurns.
  constexpr int kMinTurns = 3, kMaxTurns = 8, kWritesPerTurn = 500;
  auto refusedIn = [](const std::string& body) {
    return countOf(body, "is outside the workspace");
  };
  std::mutex mu;
  int asked = 0, writeTurns = 0;
  server.Route(
      "POST", "/v1/chat/completions",
      [&](const testsupport::RecordedRequest& q) -> testsupport::ScriptedResponse {
        std::lock_guard lock(mu);
        if (++asked <= 2) return asked == 1 ? bgTurn : waitTurn;
        const bool bothSeen =
            !testing::TreeNames(project + "/inside").empty() && refusedIn(q.body) > 0;
        if (writeTurns >= kMaxTurns || (writeTurns >= kMinTurns && bothSeen)) {
          return ChatTurn().Text("done").Response();
        }
        ChatTurn turn;
        for (int i = writeTurns * kWritesPerTurn; i < (writeTurns + 1) * kWritesPerTurn; ++i) {
          const std::string n = std::to_string(i);
          turn.ToolCall("call_w" + n, "write_file",
                        nlohmann::json{{"path", "d/x" + n + ".txt"}, {"content", "x"}}.dump());
        }
        ++writeTurns;
        return turn.Response();
      });

  auto r = runner.Run({"run", "write through d"});
  for (int pid : raceLeftovers(marker)) ::kill(pid, SIGKILL);
  EXPECT_EQ(r.status, 0) << r.err;
  std::lock_guard lock(mu);
  ASSERT_EQ(server.Requests().size(), static_cast<size_t>(writeTurns + 3)) << r.err;
  const std::string last = server.Requests().back().body;

  EXPECT_EQ(testing::TreeNames(away.root()), std::vector<std::string>{"outside"});
  const size_t inside = testing::TreeNames(project + "/inside").size();
  const size_t refused = refusedIn(last);
  // The link pointed out during some writes and in during others, and each write went
  // inside or was refused.
  EXPECT_GT(inside, 0u);
  EXPECT_GT(refused, 0u) << last.substr(0, 4000);
  EXPECT_EQ(inside + refused, static_cast<size_t>(writeTurns * kWritesPerTurn));
}

}  // namespace
}  // namespace tarnwick::cli
