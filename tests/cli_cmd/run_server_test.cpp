// `tarnwick run` against the scripted server: the built program with a temporary home and
// project, the usual provider in the user's config.toml.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <regex>

#include "base/json.h"
#include "cli/run_cmd.h"
#include "cli_cmd/binary.h"
#include "provider/openai/openai.h"
#include "provider/provider.h"
#include "support/chat_script.h"
#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/recording_sink.h"
#include "support/scripted_server.h"
#include "tool/builtin/builtin.h"
#include "tool/tool.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatTurn;
using testsupport::HTTPError;

// Runs the built program against a scripted server with a temporary home and project. Each test
// queues the server's answers before it starts the program, and the requests take them in that
// order.
class RunServer : public ::testing::Test {
 protected:
  // The provider reads its key from TEST_KEY, so the variable is set before any run.
  void SetUp() override {
    runner_.SetEnv("TEST_KEY", "k");
    writeUserConfig("");
  }

  // The usual provider, priced, plus extra TOML.
  void writeUserConfig(const std::string& extra) {
    // The provider prices input at 1, output at 2 and cache hits at 0.5 per million tokens, in ¥.
    // The extra TOML goes ahead of the [[providers]] header, so its tables end before the
    // provider's keys start.
    runner_.Tree().write(
        "home/.config/tarnwick/config.toml",
        "default_model = \"local\"\n\n" + extra +
            "\n[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"" +
            server_.BaseURL() +
            "/v1\"\nmodel = \"m\"\napi_key_env = \"TEST_KEY\"\n"
            "price = { input = 1, output = 2, cache_hit = 0.5, currency = \"¥\" }\n\n"
            "[codegraph]\nenabled = false\n");
  }

  void scriptToolTurnThenAnswer(std::string answer = "all files listed") {
    // Both turns report 100 prompt, 50 completion and 40 cache-hit tokens, and the cost check
    // later counts the other 60 prompt tokens as cache misses.
    server_.Enqueue(
        ChatTurn().ToolCall("call_1", "bash", R"({"command":"ls"})").Usage(100, 50, 40).Response());
    server_.Enqueue(ChatTurn().Text(answer).Usage(100, 50, 40).Response());
  }

  std::vector<std::string> sessionLogs() const {
    std::vector<std::string> out;
    std::error_code ec;
    // Errors go into ec and are ignored, so a missing sessions folder gives an empty list.
    for (auto& e : std::filesystem::directory_iterator(runner_.ConfigDir() + "/sessions", ec)) {
      if (e.path().extension() == ".jsonl") out.push_back(e.path().filename().string());
    }
    return out;
  }

  // A notify-send that appends its arguments as one line to a file.
  std::string fakeNotifier() {
    const std::string calls = runner_.Tree().path("notify-calls");
    // $* joins the arguments with spaces, so each call adds one line that is compared whole.
    runner_.WriteFakeProgram("notify-send", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\n");
    return calls;
  }

  testsupport::ScriptedServer server_;
  testsupport::BinaryRunner runner_ = newRunner();
};

TEST_F(RunServer, ARunWithAToolCallPrintsTheAnswerAndWritesMetricsAndALog) {
  scriptToolTurnThenAnswer();
  // m.json is a relative path, so it lands in the project, which is the program's working
  // directory.
  auto r = runner_.Run({"run", "--metrics", "m.json", "list files"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("all files listed"), std::string::npos) << r.out;
  ASSERT_EQ(server_.Requests().size(), 2u);
  EXPECT_NE(server_.Requests()[1].body.find("\"role\":\"tool\""), std::string::npos);

  const std::string path = runner_.Project() + "/m.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string json = testing::TempTree::read(path);
  EXPECT_FALSE(json.ends_with("\n"));
  const std::vector<std::string> keys = {"prompt_tokens",
                                         "completion_tokens",
                                         "cache_hit_tokens",
                                         "cache_miss_tokens",
                                         "steps",
                                         "cost",
                                         "currency",
                                         "compactions",
                                         "readiness_checks",
                                         "readiness_allowed",
                                         "readiness_blocks",
                                         "readiness_recoveries",
                                         "readiness_errors",
                                         "readiness_missing_project_checks",
                                         "readiness_incomplete_todos",
                                         "readiness_command_mismatches"};
  size_t at = 0;
  // Each key is searched for from just past the previous match, so a key out of order is not found
  // and the loop fails.
  for (const std::string& k : keys) {
    const size_t found = json.find("\n  \"" + k + "\": ", at);
    ASSERT_NE(found, std::string::npos) << k << " in order\n" << json;
    at = found + 1;
  }
  auto doc = base::ParseJson(json);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["steps"], 2);
  EXPECT_EQ((*doc)["currency"], "¥");
  // Two answers at (50·2 + 60·1 + 40·0.5)/1e6 = 180e-6 each make 0.00036 in total.
  EXPECT_DOUBLE_EQ((*doc)["cost"].get<double>(), 2 * (50 * 2 + 60 * 1 + 40 * 0.5) / 1e6);

  const auto logs = sessionLogs();
  ASSERT_EQ(logs.size(), 1u);
  // A log name is eight digits, a dash, six digits, a dot and more digits, then the model name m.
  EXPECT_TRUE(std::regex_match(logs[0], std::regex(R"(\d{8}-\d{6}\.\d+-m\.jsonl)"))) << logs[0];
}

TEST_F(RunServer, ARejectedRequestFailsAfterAnEmptyLineAndStillWritesMetrics) {
  // A 400 reply ends the run with status 1, and the metrics file is still written.
  server_.Enqueue(HTTPError(400, "model not supported"));
  auto r = runner_.Run({"run", "--metrics", "m.json", "x"});
  EXPECT_EQ(r.status, 1);
  const auto lines = splitLines(r.err);
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[lines.size() - 2], "") << "an empty line before the error\n" << r.err;
  EXPECT_TRUE(lines.back().starts_with("error: ")) << r.err;
  EXPECT_NE(lines.back().find("model not supported"), std::string::npos) << r.err;
  EXPECT_TRUE(testing::TempTree::exists(runner_.Project() + "/m.json"));
}

TEST_F(RunServer, TheTaskComesFromTheWordsOrFromPipedInput) {
  // Task words: standard input, a pipe that stays open, is never read.
  runner_.SetStdin(testsupport::StdinKind::kKeptOpen);
  server_.Enqueue(ChatTurn().Text("ok").Response());
  auto r = runner_.Run({"run", "three", "task", "words"});
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(server_.Requests()[0].body.find(R"("content":"three task words")"), std::string::npos);

  // Without task words the task is read from stdin, with the surrounding spaces and the newline
  // trimmed.
  runner_.SetStdinBytes("  explain this code \n");
  server_.Enqueue(ChatTurn().Text("ok").Response());
  r = runner_.Run({"run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(server_.Requests()[1].body.find(R"("content":"explain this code")"), std::string::npos)
      << server_.Requests()[1].body;
}

TEST_F(RunServer, AProjectFileThatDoesNotLoadStopsTheStartWithoutNotification) {
  writeUserConfig("[notifications]\nenabled = true\n");
  const std::string calls = fakeNotifier();
  // An unclosed table header keeps the project file from loading. The run stops before it sends
  // any request or calls the notifier.
  runner_.Tree().write("project/tarnwick.toml", "[agent\n");
  auto r = runner_.Run({"run", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: config ")) << r.err;
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(testing::TempTree::exists(calls));
}

TEST_F(RunServer, ContinueAndResume) {
  // -c with no saved conversation fails with a pointer to the chat command.
  auto r = runner_.Run({"run", "-c", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no saved session to resume — start a new one with `tarnwick chat`\n");

  server_.Enqueue(ChatTurn().Text("first answer").Response());
  ASSERT_EQ(runner_.Run({"run", "remember the word pelican"}).status, 0);
  const auto logs = sessionLogs();
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = runner_.ConfigDir() + "/sessions/" + logs[0];

  server_.Enqueue(ChatTurn().Text("second answer").Response());
  // --resume names the log. With -c added, the run still continues that log and writes the new
  // answer into it.
  r = runner_.Run({"run", "--resume", log, "-c", "which word?"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server_.Requests().size(), 2u);
  const std::string body = server_.Requests()[1].body;
  EXPECT_NE(body.find("pelican"), std::string::npos) << "the resumed conversation is sent";
  EXPECT_NE(body.find("first answer"), std::string::npos);
  EXPECT_EQ(sessionLogs().size(), 1u) << "the resumed log is written again, no new one";
  EXPECT_NE(testing::TempTree::read(log).find("second answer"), std::string::npos);
}

TEST_F(RunServer, ReadinessAuditsReachTheMetricsThroughBothWrappers) {
  // The project requires a check after every write; the first answer skips it and is
  // blocked, the second comes after the check and is allowed (a recovery).
  runner_.Tree().write("project/AGENTS.md",
                       "# Rules\n\n## Tarnwick host checks\n\n- verify: sh check.sh\n");
  runner_.Tree().write("project/check.sh", "exit 0\n");
  // The audit counts must be the same with notifications off and with them on.
  for (const bool notifications : {false, true}) {
    writeUserConfig(std::string("[permissions]\nmode = \"allow\"\n\n[notifications]\nenabled = ") +
                    (notifications ? "true" : "false") + "\n");
    // The write makes a check due. The first "done" is blocked because the check has not run; the
    // model then runs it, and the second answer is allowed and counts as a recovery. That gives 2
    // checks, 1 block, 1 allowed, 1 recovery and 1 missing check.
    server_.Enqueue(ChatTurn()
                        .ToolCall("w1", "write_file", R"({"path":"out.txt","content":"hello\n"})")
                        .Response());
    server_.Enqueue(ChatTurn().Text("done").Response());
    server_.Enqueue(ChatTurn().ToolCall("b1", "bash", R"({"command":"sh check.sh"})").Response());
    server_.Enqueue(ChatTurn().Text("done, checked").Response());
    auto r = runner_.Run({"run", "--metrics", "m.json", "write out.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing::TempTree::read(runner_.Project() + "/out.txt"), "hello\n");
    auto doc = base::ParseJson(testing::TempTree::read(runner_.Project() + "/m.json"));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["readiness_checks"], 2) << notifications;
    EXPECT_EQ((*doc)["readiness_blocks"], 1) << notifications;
    EXPECT_EQ((*doc)["readiness_allowed"], 1) << notifications;
    EXPECT_EQ((*doc)["readiness_recoveries"], 1) << notifications;
    EXPECT_EQ((*doc)["readiness_missing_project_checks"], 1) << notifications;
  }
}

TEST_F(RunServer, TheMetricsCountTheAuditsTheAgentReports) {
  // The same script twice: once through a controller built in this process, with a sink
  // that records the agent's audits, once through the program with --metrics.
  runner_.Tree().write("project/AGENTS.md", "## Tarnwick host checks\n\n- verify: sh check.sh\n");
  runner_.Tree().write("project/check.sh", "exit 0\n");
  writeUserConfig("[permissions]\nmode = \"allow\"\n");
  auto script = [&] {
    server_.Enqueue(
        ChatTurn().ToolCall("w1", "write_file", R"({"path":"a.txt","content":"a"})").Response());
    server_.Enqueue(ChatTurn().Text("done").Response());
    server_.Enqueue(
        ChatTurn().ToolCall("w2", "write_file", R"({"path":"b.txt","content":"b"})").Response());
    server_.Enqueue(ChatTurn().Text("done again").Response());
    server_.Enqueue(ChatTurn().ToolCall("b1", "bash", R"({"command":"sh check.sh"})").Response());
    server_.Enqueue(ChatTurn().Text("checked").Response());
  };

  // The built-in tools and the openai provider kind are registered only when absent, so this
  // process never registers them twice.
  if (tool::Builtins().empty()) tool::builtin::RegisterBuiltins();
  if (provider::Kinds().empty()) provider::openai::Register();
  auto recorder = std::make_shared<testsupport::RecordingSink>();
  {
    // HOME and the config folder point at the temporary home, and the working directory moves into
    // the project, so setup finds the same files the program would.
    testsupport::EnvOverride env{{"HOME", runner_.Home()},
                                 {"XDG_CONFIG_HOME", runner_.Home() + "/.config"},
                                 {"TEST_KEY", "k"}};
    char cwd[4096];
    ASSERT_EQ(::getcwd(cwd, sizeof cwd), cwd);
    ASSERT_EQ(::chdir(runner_.Project().c_str()), 0);
    script();
    // An empty model leaves the choice to default_model, and the recorder is the sink the agent
    // reports to.
    SetupOptions opts{.Model = "", .MaxSteps = 0, .RequireKey = true, .Sink = recorder};
    auto ctl = setup(base::Context::Background(), opts);
    // When setup fails, st stays a default status, and the failure is asserted only after the
    // directory is restored.
    base::Status st =
        ctl ? (*ctl)->Run(base::Context::Background(), "write two files") : base::Status{};
    if (ctl) (*ctl)->Close();
    // The old directory is restored before any assertion, because a failed ASSERT returns at once
    // and would leave the process inside the project.
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(ctl) << ctl.error().message();
    ASSERT_TRUE(st) << st.error().message();
  }
  // The in-process run's audits are the reference: the program's metrics for the same script must
  // count them the same way.
  const auto audits = recorder->Audits();
  ASSERT_FALSE(audits.empty());

  // The same script is queued again, this time for the program.
  script();
  auto r = runner_.Run({"run", "--metrics", "m.json", "write two files"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = base::ParseJson(testing::TempTree::read(runner_.Project() + "/m.json"));
  ASSERT_TRUE(doc);
  auto count = [&](std::string_view result) {
    return std::count_if(audits.begin(), audits.end(),
                         [&](const auto& a) { return a.Result == result; });
  };
  int64_t missing = 0, recovered = 0;
  // Sums the audits' missing project checks and counts the recovered ones, which is what the
  // metrics are expected to report.
  for (const auto& a : audits) {
    missing += a.MissingProjectChecks;
    recovered += a.Recovered ? 1 : 0;
  }
  EXPECT_GE(count(event::kAuditBlocked), 2) << "the script is blocked twice before the check";
  EXPECT_EQ((*doc)["readiness_checks"], audits.size());
  EXPECT_EQ((*doc)["readiness_blocks"], count(event::kAuditBlocked));
  EXPECT_EQ((*doc)["readiness_allowed"], count(event::kAuditAllowed));
  EXPECT_EQ((*doc)["readiness_errors"], count(event::kAuditErrored));
  EXPECT_EQ((*doc)["readiness_recoveries"], recovered);
  EXPECT_EQ((*doc)["readiness_missing_project_checks"], missing);
}

TEST_F(RunServer, StopSignalsCancelARunningRequest) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // An answer that would take a minute; the bound is half of that.
    server_.Enqueue(ChatTurn().Delay(std::chrono::seconds(60)).Text("late").Response());
    runner_.SetBound(std::chrono::seconds(30));
    const size_t before = server_.Requests().size();
    auto child = runner_.Start({"run", "wait for it"});
    ASSERT_TRUE(server_.WaitForRequests(before + 1, std::chrono::seconds(30))) << sig;
    ASSERT_TRUE(child->Signal(sig));
    auto r = child->Wait();
    EXPECT_FALSE(r.timedOut) << sig;
    EXPECT_EQ(r.status, 1) << sig << r.err;
    const auto lines = splitLines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[lines.size() - 2], "") << r.err;
    EXPECT_TRUE(lines.back().starts_with("error: ")) << r.err;
    EXPECT_NE(lines.back().find("cancel"), std::string::npos) << r.err;
  }
}

TEST_F(RunServer, TheTurnEndNotification) {
  const std::string calls = fakeNotifier();
  writeUserConfig("[notifications]\nenabled = true\n");
  server_.Enqueue(ChatTurn().Text("ok").Response());
  ASSERT_EQ(runner_.Run({"run", "x"}).status, 0);
  // The run does not wait for the notifier, so the test polls for the calls file.
  ASSERT_TRUE(testing::Eventually([&] { return testing::TempTree::exists(calls); }));
  // The arguments as the fake joined them: the app-name option, --, and then the text.
  EXPECT_EQ(testing::TempTree::read(calls), "--app-name=tarnwick -- tarnwick Turn finished\n");

  std::filesystem::remove(calls);
  server_.Enqueue(HTTPError(400, "no"));
  ASSERT_EQ(runner_.Run({"run", "x"}).status, 1);
  ASSERT_TRUE(testing::Eventually([&] { return testing::TempTree::exists(calls); }));
  EXPECT_EQ(testing::TempTree::read(calls), "--app-name=tarnwick -- tarnwick Turn failed\n");

  // Notifications off entirely, or on with turn_done off: in both cases there is no call.
  for (const char* off : {"[notifications]\nenabled = false\n",
                          "[notifications]\nenabled = true\nturn_done = false\n"}) {
    std::filesystem::remove(calls);
    writeUserConfig(off);
    server_.Enqueue(ChatTurn().Text("ok").Response());
    ASSERT_EQ(runner_.Run({"run", "x"}).status, 0);
    EXPECT_FALSE(testing::TempTree::exists(calls)) << off;
  }
}

TEST_F(RunServer, ASlowNotifierDoesNotHoldTheRunOrItsOutput) {
  writeUserConfig("[notifications]\nenabled = true\n");
  const std::string pidFile = runner_.Tree().path("notifier.pid");
  // The pid goes through a temporary file and mv, so the pid file only ever appears complete. exec
  // makes the recorded pid the sleep's own.
  runner_.WriteFakeProgram("notify-send", "#!/bin/sh\necho $$ > '" + pidFile + ".tmp'\nmv '" +
                                              pidFile + ".tmp' '" + pidFile + "'\nexec sleep 30\n");
  server_.Enqueue(ChatTurn().Text("ok").Response());
  auto r = runner_.Run({"run", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The output reached its end while the notifier still ran.
  ASSERT_TRUE(testing::Eventually([&] { return testing::TempTree::exists(pidFile); }));
  const int pid = std::stoi(testing::TempTree::read(pidFile));
  // The run has returned while the notifier is still alive, so the run never waited for it; the
  // notifier is killed by hand afterwards.
  EXPECT_FALSE(testing::ProcessGone(pid));
  ::kill(pid, SIGKILL);
}

// A long shell output is cut once, by the bash tool, at the turn loop's numbers: the model
// gets the marker with the whole output's size, and the user the notice of the cut.
TEST_F(RunServer, ALongShellOutputIsCutOnceWithItsRealTotal) {
  writeUserConfig("[permissions]\nmode = \"allow\"\n");
  // The output is A, 39,998 m and Z: 40,000 bytes.
  server_.Enqueue(
      ChatTurn()
          .ToolCall("b1", "bash",
                    R"({"command":"printf A; head -c 39998 /dev/zero | tr '\\0' m; printf Z"})")
          .Response());
  server_.Enqueue(ChatTurn().Text("seen").Response());
  auto r = runner_.Run({"run", "print a lot"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server_.Requests().size(), 2u);
  auto body = base::ParseJson(server_.Requests()[1].body);
  ASSERT_TRUE(body);
  std::string result;
  for (const auto& m : (*body)["messages"]) {
    if (m["role"] == "tool") result = m["content"].get<std::string>();
  }
  const std::string marker =
      "\n\n…[truncated 7232 of 40000 bytes — rerun with narrower args to see the middle]…\n\n";
  // The bash tool keeps the first and last 16,384 bytes and elides 40,000 − 32,768 = 7,232 in
  // between. A opens the kept head and Z closes the kept tail.
  EXPECT_EQ(result, "A" + std::string(16383, 'm') + marker + std::string(16383, 'm') + "Z");
  const std::string notice = "tool output truncated: 7232 of 40000 bytes elided";
  // The user's notice may be on either stream, so both are searched.
  EXPECT_NE((r.out + r.err).find(notice), std::string::npos) << r.out << r.err;
}

TEST_F(RunServer, WithoutNotifySendTheRunStillSucceeds) {
  // No fake notify-send is written here, and the run must still succeed and print its answer.
  writeUserConfig("[notifications]\nenabled = true\n");
  server_.Enqueue(ChatTurn().Text("ok").Response());
  auto r = runner_.Run({"run", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ok"), std::string::npos);
}

// A project file that cannot be read stops the start with the read's error, printed once
// and alone. Made unreadable in ways that hold for root as well (CI runs as root).
TEST_F(RunServer, AnUnreadableProjectFileIsReportedOnce) {
  const std::string path = runner_.Project() + "/tarnwick.toml";
  struct Case {
    const char* name;
    std::function<bool()> make;
    std::string cause;
  };
  // Both cases make the path exist without being a regular file.
  std::vector<Case> cases = {
      {"a folder", [&] { return ::mkdir(path.c_str(), 0755) == 0; },
       "read " + path + ": not a regular file"},
      {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0600) == 0; },
       "read " + path + ": not a regular file"},
  };
  // Mode 0 stops only non-root users, so this case is added only when not running as root.
  if (::geteuid() != 0) {
    cases.push_back({"no read permission",
                     [&] {
                       runner_.Tree().write("project/tarnwick.toml", "[agent]\n");
                       return ::chmod(path.c_str(), 0) == 0;
                     },
                     "open " + path + ": permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case left at the path.
    std::filesystem::remove_all(path);
    ASSERT_TRUE(c.make());
    auto r = runner_.Run({"run", "x"});
    EXPECT_EQ(r.status, 1);
    // The whole error output is this one line.
    EXPECT_EQ(r.err, "error: config " + path + ": " + c.cause + "\n");
    EXPECT_TRUE(server_.Requests().empty());
  }
}

// Opens once, when the test says so or when it ends; a handler waiting on it never outlives
// the test.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  bool done = false;
  // std::exchange makes Open run set_value only once, since a second call on the same promise
  // would throw.
  void Open() {
    if (!std::exchange(done, true)) promise.set_value();
  }
  // Opening on destruction releases any handler still waiting when a test ends early.
  ~Gate() { Open(); }
};

class RunLogLock : public RunServer {
 protected:
  // A first conversation on disk; its log's path.
  std::string firstConversation() {
    server_.Enqueue(ChatTurn().Text("first answer").Response());
    auto r = runner_.Run({"run", "remember the word pelican"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto logs = sessionLogs();
    EXPECT_EQ(logs.size(), 1u);
    // The path is empty when the log count is wrong, and callers assert against that.
    return logs.empty() ? "" : runner_.ConfigDir() + "/sessions/" + logs[0];
  }

  // Answers every turn at once, except a turn whose prompt holds "held task": that one
  // is answered when the gate opens.
  void routeAnswers(Gate& gate) {
    // The future is copied: its state outlives the gate while a woken handler returns.
    std::shared_future<void> opened = gate.opened;
    server_.Route("POST", "/v1/chat/completions", [opened](const testsupport::RecordedRequest& q) {
      // The held turn waits at most 60 s for the gate, then answers anyway.
      if (q.body.find("held task") != std::string::npos) {
        opened.wait_for(std::chrono::seconds(60));
        return ChatTurn().Text("held answer").Response();
      }
      return ChatTurn().Text("quick answer").Response();
    });
  }

  std::string sessionFiles() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(runner_.ConfigDir() + "/sessions")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // The sorted names are printed as one string for failure messages.
    return ::testing::PrintToString(names);
  }
};

// Two `run -c` at once: the second finds the latest conversation open in the first and
// starts a new one, so each run's messages end up in a log.
TEST_F(RunLogLock, ASecondContinueStartsANewConversationAndNothingIsLost) {
  const std::string log = firstConversation();
  ASSERT_FALSE(log.empty());
  Gate gate;
  routeAnswers(gate);
  // The first run continues the saved conversation and blocks on its held turn, which keeps the
  // log claimed.
  auto first = runner_.Start({"run", "-c", "held task"});
  // Two requests means the first conversation's request and the held one. Once the second arrives,
  // the first run holds the log.
  ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(60)));

  // The quick run finds the latest conversation claimed, names the holder's pid and starts a new
  // conversation. Its request is the third and does not carry the first conversation.
  auto second = runner_.Run({"run", "-c", "quick task"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "conversation " + log + " is open in another tarnwick (pid " +
                            std::to_string(first->Pid()) + "); starting a new conversation\n");
  ASSERT_EQ(server_.Requests().size(), 3u);
  EXPECT_EQ(server_.Requests()[2].body.find("pelican"), std::string::npos)
      << "the second run does not continue the conversation the first has open";

  gate.Open();
  auto held = first->Wait();
  ASSERT_EQ(held.status, 0) << held.err;
  // After the release, the continued log holds the old exchange and the held one, and nothing from
  // the quick run.
  const std::string continued = testing::TempTree::read(log);
  for (const char* text : {"pelican", "first answer", "held task", "held answer"}) {
    EXPECT_NE(continued.find(text), std::string::npos) << text << " in " << continued;
  }
  EXPECT_EQ(continued.find("quick"), std::string::npos) << continued;
  const auto logs = sessionLogs();
  std::string all;
  for (const std::string& name : logs)
    all += testing::TempTree::read(runner_.ConfigDir() + "/sessions/" + name);
  EXPECT_NE(all.find("quick answer"), std::string::npos) << "the second run's messages are kept";
  ASSERT_EQ(logs.size(), 2u);
  // The other of the two logs is the quick run's new conversation.
  const std::string other = runner_.ConfigDir() + "/sessions/" +
                            (logs[0] == std::filesystem::path(log).filename() ? logs[1] : logs[0]);
  const std::string started = testing::TempTree::read(other);
  EXPECT_NE(started.find("quick task"), std::string::npos) << started;
  EXPECT_NE(started.find("quick answer"), std::string::npos) << started;
  EXPECT_EQ(sessionFiles().find(".lock"), std::string::npos)
      << "both runs released their claims: " << sessionFiles();
}

// --resume names the conversation: while another program has it open, the run stops.
TEST_F(RunLogLock, ResumingALogOpenElsewhereFails) {
  const std::string log = firstConversation();
  ASSERT_FALSE(log.empty());
  Gate gate;
  routeAnswers(gate);
  auto first = runner_.Start({"run", "--resume", log, "held task"});
  ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(60)));
  // Resume does not fall back to a new conversation: the run fails and sends nothing.
  auto second = runner_.Run({"run", "--resume", log, "quick task"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "error: conversation " + log + " is open in another tarnwick (pid " +
                            std::to_string(first->Pid()) + ")\n");
  EXPECT_EQ(server_.Requests().size(), 2u);
  gate.Open();
  EXPECT_EQ(first->Wait().status, 0);

  // A log that is not there is reported as such, and no folder is made for it.
  const std::string missing = runner_.Home() + "/no/such/log.jsonl";
  // A log that does not exist gives the open error, and no folders are created on the way to it.
  auto none = runner_.Run({"run", "--resume", missing, "quick task"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "error: open " + missing + ": no such file or directory\n");
  EXPECT_FALSE(testing::TempTree::exists(runner_.Home() + "/no"));
}

// A run killed while it holds the conversation blocks no later run.
TEST_F(RunLogLock, AKilledHolderDoesNotBlockTheNextRun) {
  const std::string log = firstConversation();
  ASSERT_FALSE(log.empty());
  Gate gate;
  routeAnswers(gate);
  auto first = runner_.Start({"run", "-c", "held task"});
  ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(60)));
  // The claim is a lock file beside the log that holds the holder's pid and a newline.
  ASSERT_TRUE(testing::TempTree::exists(log + ".lock"));
  // SIGKILL gives the run no chance to remove its lock file.
  ASSERT_TRUE(first->Signal(SIGKILL));
  EXPECT_EQ(first->Wait().signal, SIGKILL);
  EXPECT_EQ(testing::TempTree::read(log + ".lock"), std::to_string(first->Pid()) + "\n")
      << "the dead run's lock file is still there";

  // The leftover lock names a dead process, so the next run continues the conversation with no
  // warning and no new log.
  auto next = runner_.Run({"run", "-c", "quick task"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err, "");
  ASSERT_EQ(server_.Requests().size(), 3u);
  EXPECT_NE(server_.Requests()[2].body.find("pelican"), std::string::npos)
      << "the conversation is continued";
  EXPECT_EQ(sessionLogs().size(), 1u);
  EXPECT_NE(testing::TempTree::read(log).find("quick answer"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cli
