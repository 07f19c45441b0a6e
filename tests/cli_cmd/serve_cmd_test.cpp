// `tarnwick serve` as users start it: the built program with a temporary home, the usual
// provider at the scripted server, and real HTTP clients against the address it logs.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "cli_cmd/binary.h"
#include "support/build_paths.h"
#include "support/chat_script.h"
#include "support/proc_watch.h"
#include "support/scripted_server.h"

namespace tarnwick::cli {
namespace {

using namespace std::chrono_literals;
using ::tarnwick::testing::Eventually;

class ServeCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_.SetEnv("TEST_KEY", "k");
    writeUserConfig("");
  }

  void writeUserConfig(const std::string& extra) {
    runner_.Tree().write("home/.config/tarnwick/config.toml",
                         "default_model = \"local\"\n\n" + extra +
                             "\n[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"" +
                             server_.BaseURL() +
                             "/v1\"\nmodel = \"m\"\napi_key_env = \"TEST_KEY\"\n\n"
                             "[codegraph]\nenabled = false\n\n[lsp]\nenabled = false\n");
  }

  // Starts `tarnwick serve` with its standard error going to a file, so the test can read
  // the log while the server runs; bash execs the program, so signals reach it.
  std::unique_ptr<testsupport::RunningBinary> startServe(const std::string& flags) {
    // A file of its own per start, so no earlier run's log is read as this one's.
    errFile_ = runner_.Tree().path("serve" + std::to_string(++starts_) + ".err");
    return shell_.Start({"-c", "cd '" + runner_.Project() + "' && exec env -i " + envWords() + " '" +
                                   std::string(TW_BINARY) + "' serve " + flags + " 2>'" + errFile_ +
                                   "'"});
  }

  std::string envWords() const {
    std::string out;
    for (const std::string& kv : runner_.Environment()) out += "'" + kv + "' ";
    return out;
  }

  std::string errText() const { return ::tarnwick::testing::TempTree::read(errFile_); }

  // The port from the "serve: listening" log line; 0 when it did not come.
  int waitListening() const {
    int port = 0;
    Eventually(
        [&] {
          std::smatch m;
          const std::string text = errText();
          static const std::regex re(R"(serve: listening"? addr=127\.0\.0\.1:([0-9]+))");
          if (!std::regex_search(text, m, re)) return false;
          port = std::stoi(m[1]);
          return true;
        },
        30s);
    return port;
  }

  // The text of the conversation log under the home folder that holds needle; "" when
  // none does.
  std::string logHolding(const std::string& needle) const {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(runner_.Home(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file() || it->path().extension() != ".jsonl") continue;
      std::string text = ::tarnwick::testing::TempTree::read(it->path().string());
      if (text.find(needle) != std::string::npos) return text;
    }
    return "";
  }

  // Starts serve with its standard output on a pipe, sends an interrupt as soon as the
  // address line is read, and waits for the end. "" when it stopped with 0, else why not.
  std::string interruptAtAddressLine(int run) const {
    const std::string errPath = runner_.Tree().path("early" + std::to_string(run) + ".err");
    const std::vector<std::string> args{TW_BINARY, "serve", "--addr", "127.0.0.1:0"};
    const std::vector<std::string> env = runner_.Environment();
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, runner_.Project().c_str());
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, TW_BINARY, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      return "spawn failed";
    }
    // Reads until the line, then on to the end of the output, each within the bound.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string text;
    bool sent = false;
    char buf[512];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (!sent && text.find('\n') != std::string::npos) {
        ::kill(pid, SIGINT);
        sent = true;
      }
    }
    ::close(out[0]);
    if (!sent) ::kill(pid, SIGKILL);
    int status = 0;
    const bool ended = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return "did not end";
    }
    if (!sent) return "no address line: " + ::tarnwick::testing::TempTree::read(errPath);
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) {
      return "status " + std::to_string(WEXITSTATUS(status)) + ": " +
             ::tarnwick::testing::TempTree::read(errPath);
    }
    return "";
  }

  testsupport::ScriptedServer server_;
  testsupport::BinaryRunner runner_ = newRunner();
  testsupport::BinaryRunner shell_{"/bin/bash"};
  std::string errFile_;
  int starts_ = 0;
};

TEST_F(ServeCmd, FlagErrorGivesTwoWithTheListing) {
  auto r = runner_.Run({"serve", "--port", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Usage of serve:"), std::string::npos) << r.err;
  for (const char* line :
       {"  -addr string\n    \tlisten address (default \"127.0.0.1:8787\")\n",
        "  -max-steps int\n    \tmax tool-call rounds (0 = use config/default)\n",
        "  -model string\n    \tprovider name (default: config default_model)\n",
        "  -resume string\n    \tresume a saved session file\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
}

TEST_F(ServeCmd, StartUpFailuresSayErrorAndGiveOne) {
  auto missing = runner_.Run({"serve", "--addr", "127.0.0.1:0", "--resume",
                              runner_.Project() + "/nope.jsonl"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("error: ")) << missing.err;
  EXPECT_EQ(missing.out, "");

  runner_.UnsetEnv("TEST_KEY");
  auto noKey = runner_.Run({"serve", "--addr", "127.0.0.1:0"});
  EXPECT_EQ(noKey.status, 1);
  EXPECT_NE(noKey.err.find("error: "), std::string::npos) << noKey.err;
  EXPECT_NE(noKey.err.find("TEST_KEY"), std::string::npos) << noKey.err;
}

TEST_F(ServeCmd, AddressInUseSaysErrorWithTheSystemMessage) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto r = runner_.Run({"serve", "--addr", addr});
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: listen tcp " + addr + ": bind: address already in use\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("tarnwick serve — "), std::string::npos);
}

TEST_F(ServeCmd, DefaultAddressIsPrintedInTheLabelLine) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8787);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  if (!free) GTEST_SKIP() << "port 8787 is taken on this machine";
  auto child = startServe("");
  ASSERT_TRUE(Eventually([&] { return errText().find("serve: listening") != std::string::npos; },
                         30s))
      << errText();
  ASSERT_TRUE(child->Signal(SIGTERM));
  auto r = child->Wait();
  EXPECT_EQ(r.status, 0) << errText();
  EXPECT_EQ(r.out, "tarnwick serve — m on http://127.0.0.1:8787\n");
}

// Interrupt and terminate while a browser holds the event stream open: a graceful stop,
// status 0, and the configured MCP server's child is gone.
TEST_F(ServeCmd, SignalsStopGracefullyWithAnOpenStream) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string tag = "serve-sig-" + std::to_string(sig);
    writeUserConfig("[[plugins]]\nname = \"fx\"\ncommand = \"" + std::string(TW_MCP_FIXTURE) +
                    "\"\nargs = [\"serve\", \"--tag\", \"" + tag + "\"]\ntier = \"eager\"\n");
    auto child = startServe("--addr 127.0.0.1:0 ignored words");
    const int port = waitListening();
    ASSERT_NE(port, 0) << errText();
    // The eager MCP server runs as a child of the program.
    ASSERT_TRUE(Eventually([&] { return !::tarnwick::testing::LiveDescendants(child->Pid()).empty(); }))
        << errText();
    const std::vector<int> children = ::tarnwick::testing::LiveDescendants(child->Pid());

    std::atomic<bool> connected{false};
    std::jthread reader([&] {
      httplib::Client cl("127.0.0.1", port);
      cl.set_read_timeout(30, 0);
      cl.Get("/events", [&](const char*, size_t) {
        connected = true;
        return true;
      });
    });
    ASSERT_TRUE(Eventually([&] { return connected.load(); }));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(child->Signal(sig));
    auto r = child->Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
    reader.join();
    EXPECT_EQ(r.status, 0) << errText();
    const std::string err = errText();
    EXPECT_NE(err.find("serve: shutting down gracefully"), std::string::npos) << err;
    EXPECT_EQ(err.find("error:"), std::string::npos) << err;
    for (int pid : children) {
      EXPECT_TRUE(Eventually([&] { return ::tarnwick::testing::ProcessGone(pid); })) << pid;
    }
  }
}

TEST_F(ServeCmd, NonLoopbackAddressWarnsBeforeListening) {
  auto child = startServe("--addr :0");
  ASSERT_TRUE(Eventually([&] { return errText().find("serve: listening") != std::string::npos; },
                         30s))
      << errText();
  const std::string err = errText();
  const size_t warn = err.find("warning: listening on :0 is not loopback");
  ASSERT_NE(warn, std::string::npos) << err;
  EXPECT_LT(warn, err.find("serve: listening"));
  ASSERT_TRUE(child->Signal(SIGINT));
  EXPECT_EQ(child->Wait().status, 0);

  // The default stays quiet.
  auto quiet = startServe("--addr 127.0.0.1:0");
  ASSERT_NE(waitListening(), 0) << errText();
  EXPECT_EQ(errText().find("warning:"), std::string::npos) << errText();
  ASSERT_TRUE(quiet->Signal(SIGTERM));
  EXPECT_EQ(quiet->Wait().status, 0);
}

// A stop by signal in the middle of a turn saves the turn as /cancel does: the prompt and
// every tool result already run are in the log once the program has exited with 0.
TEST_F(ServeCmd, StopDuringATurnSavesThePromptAndTheToolResults) {
  struct Case {
    const char* name;
    int sig;
    bool toolFirst;  // the model calls bash before it stalls
  } const cases[] = {
      {"streaming", SIGTERM, false},
      {"after a tool call", SIGTERM, true},
      {"after a tool call, interrupt", SIGINT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prompt = std::string("remember the kestrel ") + c.name;
    const std::string marker = runner_.Project() + "/ran-" + std::to_string(starts_ + 1);
    size_t before = server_.Requests().size();
    if (c.toolFirst) {
      server_.Enqueue(testsupport::ChatTurn()
                          .ToolCall("call_1", "bash",
                                    "{\"command\":\"touch " + marker + " && echo tool-said-$((6*7))\"}")
                          .Response());
    }
    // A stream that shows some text and then stalls, as a slow model does.
    testsupport::ScriptedResponse stall = testsupport::ChatTurn().Text("partial answer").Response();
    stall.body.resize(1);
    stall.end = testsupport::ScriptedResponse::End::kHang;
    server_.Enqueue(stall);

    auto child = startServe("--addr 127.0.0.1:0");
    const int port = waitListening();
    ASSERT_NE(port, 0) << errText();
    httplib::Client cl("127.0.0.1", port);
    if (c.toolFirst) {
      auto mode = cl.Post("/tool-approval-mode", R"({"mode":"yolo"})", "application/json");
      ASSERT_TRUE(mode && mode->status == 204) << errText();
    }
    auto r = cl.Post("/submit", R"({"input":")" + prompt + R"("})", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202);
    const size_t asks = c.toolFirst ? 2 : 1;
    ASSERT_TRUE(server_.WaitForRequests(before + asks, 30s)) << errText();
    if (c.toolFirst) {
      // The tool ran and its result went to the model.
      ASSERT_NE(server_.Requests().at(before + 1).body.find("tool-said-42"), std::string::npos);
      ASSERT_TRUE(::tarnwick::testing::TempTree::exists(marker));
    }
    ASSERT_TRUE(child->Signal(c.sig));
    auto done = child->Wait();
    EXPECT_EQ(done.status, 0) << errText();
    EXPECT_FALSE(done.timedOut);
    const std::string log = logHolding(prompt);
    ASSERT_NE(log, "") << "no log holds the prompt\n" << errText();
    if (c.toolFirst) EXPECT_NE(log.find("tool-said-42"), std::string::npos) << log;
  }
}

// The address line is the sign that the server is up; an interrupt sent the moment it is
// read stops the server with 0, never kills it by the signal.
TEST_F(ServeCmd, InterruptRightAfterTheAddressLineStopsWithZero) {
  constexpr int kRuns = 60;
  constexpr int kAtOnce = 4;
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<std::string> failures;
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kAtOnce; ++w) {
      workers.emplace_back([&] {
        for (int i = next++; i < kRuns; i = next++) {
          std::string why = interruptAtAddressLine(i);
          if (!why.empty()) {
            std::lock_guard lock(mu);
            failures.push_back("run " + std::to_string(i) + ": " + why);
          }
        }
      });
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRuns << " failed, first: "
                                << (failures.empty() ? "" : failures.front());
}

TEST_F(ServeCmd, ServedSessionTakesAPromptOverHttp) {
  server_.Enqueue(testsupport::ChatTurn().Text("served answer").Response());
  auto child = startServe("--addr 127.0.0.1:0");
  const int port = waitListening();
  ASSERT_NE(port, 0) << errText();
  httplib::Client cl("127.0.0.1", port);
  auto r = cl.Post("/submit", R"({"input":"hello"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  ASSERT_TRUE(Eventually([&] { return server_.Requests().size() == 1; }, 30s));
  ASSERT_TRUE(Eventually([&] {
    auto s = cl.Get("/status");
    return s && s->body.find("\"running\":false") != std::string::npos;
  }, 30s));
  ASSERT_TRUE(child->Signal(SIGINT));
  EXPECT_EQ(child->Wait().status, 0);
  EXPECT_NE(errText().find("serve: request method=POST path=/submit status=202 duration="),
            std::string::npos)
      << errText();
}

}  // namespace
}  // namespace tarnwick::cli
