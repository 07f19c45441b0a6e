// `tarnwick acp` as an editor starts it: the built program over pipes, with a temporary
// home and project and the scripted model server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/text.h"
#include "cli/acp_cmd.h"
#include "cli_cmd/binary.h"
#include "support/build_paths.h"
#include "support/chat_script.h"
#include "support/proc_watch.h"
#include "support/recording_sink.h"
#include "support/scripted_server.h"

namespace tarnwick::cli {
namespace {

using nlohmann::json;
using tarnwick::testing::Eventually;
using testsupport::ChatTurn;

// Runs the built program's `acp` mode the way an editor would: over pipes, in a temporary home and
// project, against the scripted model server. LiveAcp spawns the process and keeps two reader
// threads. One splits standard output into lines and answers permission requests as they arrive;
// the other collects standard error. Send, Call and Response match JSON-RPC answers to request
// ids. Wait reaps the process and joins both readers. The tests check the exit statuses for end of
// input, a flag error, SIGINT and SIGTERM, the cleanup of MCP child processes, and that standard
// output carries only protocol lines. The last test calls the session factory directly. linkOf
// returns a symlink's target, or an empty string on any error.
std::string linkOf(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? "" : target.string();
}

// The program started with pipes for all three streams, so the test can talk to it line
// by line the way an editor does. Permission requests are answered "allow_once".
class LiveAcp {
 public:
  LiveAcp(const testsupport::BinaryRunner& runner, const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    // With close-on-exec set, the child receives only the duplicates made at 0, 1 and 2. No stray
    // copy of a write end stays open, so each reader sees end of file once the writers are gone.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
      throw std::runtime_error("pipe2");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The child starts in the project directory. Its environment comes from the runner, not from
    // the test process.
    posix_spawn_file_actions_addchdir_np(&fa, runner.Project().c_str());
    std::vector<std::string> argv = {TW_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> env = runner.Environment();
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, TW_BINARY, &fa, nullptr, cargv.data(), cenv.data()) != 0) {
      throw std::runtime_error("posix_spawn");
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps only the write end of the child's input. The ends it handed over were
    // closed above.
    in_ = in[1];
    outReader_ = std::thread([this, fd = out[0]] { read(fd, true); });
    errReader_ = std::thread([this, fd = err[0]] { read(fd, false); });
  }
  // A process that was never waited for is killed and reaped, so a failed assertion leaves no
  // running program and no blocked reader thread behind.
  ~LiveAcp() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  int Pid() const { return pid_; }

  /// True once the program has taken the interrupt over: it points its descriptor 1 at
  /// standard error only after subscribing.
  bool WaitReady() {
    // WaitReady compares the /proc links of descriptors 1 and 2 until they point to the same file.
    const std::string fd = "/proc/" + std::to_string(pid_) + "/fd/";
    return Eventually([&] {
      std::string one = linkOf(fd + "1");
      return !one.empty() && one == linkOf(fd + "2");
    });
  }

  // Ids come from an atomic counter starting at 1, so the test thread and a reader never share
  // one. A null params value leaves the "params" key out of the request.
  int64_t Send(const std::string& method, const json& params = json()) {
    const int64_t id = ++nextID_;
    json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) msg["params"] = params;
    write(msg.dump());
    return id;
  }
  json Call(const std::string& method, const json& params = json()) {
    return Response(Send(method, params));
  }
  // Only objects without a "method" key count as responses. Without that check, a request from the
  // program that reuses the same id could be taken for the answer. After 60 seconds the wait
  // returns a null json, and a caller's contains("result") check then fails. Lines that are not
  // JSON parse as discarded and are skipped.
  json Response(int64_t id) {
    std::unique_lock lock(mu_);
    json found;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const std::string& l : lines_) {
        auto v = json::parse(l, nullptr, false);
        if (v.is_object() && !v.contains("method") && v.value("id", json()) == json(id)) {
          found = v;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  /// Closed under the writers' lock, so no answer is written into a descriptor number that
  /// something else has been given since.
  void CloseInput() {
    std::lock_guard lock(writeMu_);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  /// The raw wait status, once the program has ended and both outputs are read.
  int Wait() {
    int status = 0;
    if (!waited_) {
      ::waitpid(pid_, &status, 0);
      status_ = status;
      waited_ = true;
    }
    CloseInput();
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    return status_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  // Loops over partial writes and gives up silently on an error or after CloseInput. writeMu_
  // keeps an answer from a reader from interleaving with a test thread's request.
  void write(const std::string& line) {
    std::lock_guard lock(writeMu_);
    std::string data = line + "\n";
    size_t off = 0;
    while (off < data.size() && in_ >= 0) {
      ssize_t n = ::write(in_, data.data() + off, data.size() - off);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  // Standard error is kept raw. Standard output is split at each line feed, and any partial line
  // waits in buf for the next chunk. Each complete line wakes the Response waiters.
  void read(int fd, bool out) {
    std::string buf, chunk(65536, '\0');
    for (;;) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::unique_lock lock(mu_);
      if (!out) {
        err_.append(chunk.data(), size_t(n));
        continue;
      }
      buf.append(chunk.data(), size_t(n));
      std::vector<std::string> answers;
      size_t lf;
      while ((lf = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, lf);
        buf.erase(0, lf + 1);
        // A permission request is stored like any other line, and its answer is queued and written
        // after the lock is released.
        if (auto answer = permissionAnswer(line)) answers.push_back(std::move(*answer));
        lines_.push_back(std::move(line));
        cv_.notify_all();
      }
      // Answered by this reader, which Wait joins, outside the lock the waiters take; the
      // program reads its input on a thread of its own, so a short line never blocks here.
      lock.unlock();
      for (const std::string& answer : answers) write(answer);
    }
    // A final line without a line feed is kept with a marker, so the JSON checks on it fail
    // visibly instead of losing it.
    if (out && !buf.empty()) {
      std::lock_guard lock(mu_);
      lines_.push_back(buf + "<no line feed>");
    }
    ::close(fd);
  }
  /// The "allow_once" answer to a permission request, or nothing for any other line.
  static std::optional<std::string> permissionAnswer(const std::string& line) {
    // Non-JSON input and any method other than session/request_permission yield no answer. The
    // reply reuses the request's id.
    auto v = json::parse(line, nullptr, false);
    if (!v.is_object() || v.value("method", "") != "session/request_permission") return {};
    json answer = {{"jsonrpc", "2.0"},
                   {"id", v["id"]},
                   {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", "allow_once"}}}}}};
    return answer.dump();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  bool waited_ = false;
  int status_ = 0;
  std::thread outReader_, errReader_;
  std::mutex mu_, writeMu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string err_;
  std::atomic<int64_t> nextID_{0};
};

class AcpCommand : public ::testing::Test {
 protected:
  // Every test gets the key variable set, so a configuration naming it has a key.
  AcpCommand() { runner_.SetEnv("TW_ACP_KEY", "k"); }

  // The provider points at the scripted server, and codegraph and lsp are turned off. keyEnv lets
  // a test name a variable that is not set.
  void writeConfig(const std::string& extra = "", const std::string& keyEnv = "TW_ACP_KEY") {
    runner_.Tree().write("home/.config/tarnwick/config.toml",
                         "default_model = \"local\"\n\n[[providers]]\nname = \"local\"\nkind = "
                         "\"openai\"\nbase_url = \"" +
                             server_.BaseURL() + "/v1\"\nmodel = \"m\"\napi_key_env = \"" + keyEnv +
                             "\"\n\n[codegraph]\nenabled = false\n\n[lsp]\nenabled = false\n" +
                             extra);
  }
  // Describes an MCP server that runs the fixture binary in the given mode with one environment
  // variable.
  json fixtureServer(const std::string& name, const std::string& mode) {
    return {{"name", name},
            {"command", TW_MCP_FIXTURE},
            {"args", json::array({mode})},
            {"env", json::array({{{"name", "FIXTURE_VAR"}, {"value", "1"}}})}};
  }

  testsupport::ScriptedServer server_;
  testsupport::BinaryRunner runner_ = newRunner();
};

const std::string kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";

TEST_F(AcpCommand, EndOfInputEndsTheServerWithStatusZero) {
  writeConfig();
  // The second form uses the --acp flag with extra words, which must be ignored without changing
  // the output.
  for (std::vector<std::string> args : {std::vector<std::string>{"acp"},
                                        {"--acp", "-model", "local", "ignored", "words"}}) {
    runner_.SetStdinBytes(kInitialize + "\n");
    auto r = runner_.Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = splitLines(r.out);
    // The single initialize request must produce exactly one output line and nothing else.
    ASSERT_EQ(lines.size(), 1u) << r.out;
    auto v = json::parse(lines[0]);
    EXPECT_EQ(v["result"]["agentInfo"]["name"], "tarnwick");
    EXPECT_FALSE(v["result"]["agentInfo"]["version"].get<std::string>().empty());
  }
}

TEST_F(AcpCommand, AFlagErrorGivesTwo) {
  // An unknown flag exits with status 2, prints nothing on standard output, and prints the usage
  // text on standard error.
  auto r = runner_.Run({"acp", "-nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage of acp:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("provider name (default: config default_model)"), std::string::npos)
      << r.err;
}

TEST_F(AcpCommand, AnInterruptWhileIdleEndsItAtOnce) {
  writeConfig();
  LiveAcp acp(runner_, {"acp"});
  // Waiting for readiness first makes the interrupt reach the program's own handler. The expected
  // result is exit status 1 with "context canceled", not a death by the signal.
  ASSERT_TRUE(acp.WaitReady());
  ASSERT_EQ(::kill(acp.Pid(), SIGINT), 0);
  // The input stays open: only the interrupt can end the program here.
  const int status = acp.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(acp.Err(), "error: context canceled\n");
  EXPECT_TRUE(acp.Lines().empty());
}

TEST_F(AcpCommand, TerminateEndsItByTheSignalWithItsMCPServers) {
  writeConfig();
  LiveAcp acp(runner_, {"acp"});
  json r = acp.Call("session/new", {{"cwd", runner_.Project()},
                                    {"mcpServers", json::array({fixtureServer("fx", "serve")})}});
  ASSERT_TRUE(r.contains("result")) << r.dump() << acp.Err();
  // The MCP server processes are recorded while they run. Each must be gone after the program
  // ends.
  const std::vector<int> children = tarnwick::testing::LiveDescendants(acp.Pid());
  ASSERT_FALSE(children.empty());
  ASSERT_EQ(::kill(acp.Pid(), SIGTERM), 0);
  const int status = acp.Wait();
  // SIGTERM must end the program by the signal itself, not by an exit code.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  for (int pid : children) {
    EXPECT_TRUE(Eventually([pid] { return tarnwick::testing::ProcessGone(pid); })) << pid;
  }
}

TEST_F(AcpCommand, AMissingKeyShowsOnlyWhenASessionIsAskedFor) {
  writeConfig("", "TW_ACP_UNSET_KEY");
  LiveAcp acp(runner_, {"acp"});
  // initialize and session/list need no model key. Only session/new fails, with the internal error
  // code -32603.
  EXPECT_TRUE(acp.Call("initialize", json::object()).contains("result"));
  EXPECT_TRUE(acp.Call("session/list").contains("result"));
  EXPECT_EQ(acp.Err(), "");
  json r = acp.Call("session/new", {{"cwd", runner_.Project()}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], -32603);
  const std::string message = r["error"]["message"];
  EXPECT_TRUE(message.starts_with("session/new: ")) << message;
  EXPECT_GT(message.size(), std::string("session/new: ").size());
  // Even after a failed session/new, closing the input ends the program with status 0.
  acp.CloseInput();
  const int status = acp.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << acp.Err();
}

TEST_F(AcpCommand, StandardOutputCarriesOnlyProtocolLines) {
  // An MCP server that fails at start-up writing to its standard error (a start-up
  // warning), a working one, and a turn whose bash call prints on both of its streams.
  writeConfig();
  // The first turn calls bash with output on both of its streams. The second turn finishes with
  // plain text, so the prompt ends with end_turn.
  server_.Enqueue(ChatTurn()
                      .ToolCall("call_1", "bash",
                                R"({"command":"echo printed-by-bash; echo to-stderr >&2"})")
                      .Response());
  server_.Enqueue(ChatTurn().Text("all done").Response());
  LiveAcp acp(runner_, {"acp"});
  json r = acp.Call("session/new", {{"cwd", runner_.Project()},
                                    {"mcpServers", json::array({fixtureServer("fx", "serve"),
                                                                fixtureServer("noisy", "flood")})}});
  ASSERT_TRUE(r.contains("result")) << r.dump() << acp.Err();
  const std::string id = r["result"]["sessionId"];
  json p = acp.Call("session/prompt",
                    {{"sessionId", id}, {"prompt", json::array({{{"type", "text"}, {"text", "run it"}}})}});
  EXPECT_EQ(p["result"]["stopReason"], "end_turn") << p.dump() << acp.Err();
  acp.CloseInput();
  const int status = acp.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << acp.Err();

  // Every line on standard output must be a JSON-RPC 2.0 object. The bash output may appear only
  // inside such a line.
  bool sawBashOutput = false;
  for (const std::string& line : acp.Lines()) {
    auto v = json::parse(line, nullptr, false);
    ASSERT_TRUE(v.is_object()) << line;
    EXPECT_EQ(v.value("jsonrpc", ""), "2.0") << line;
    if (line.find("printed-by-bash") != std::string::npos) sawBashOutput = true;
  }
  EXPECT_TRUE(sawBashOutput) << "the bash result reached the editor inside an update";
  EXPECT_FALSE(acp.Err().empty()) << "the start-up warning went to standard error";
}

TEST(AcpFactory, ARelativeDirectoryIsRefusedBeforeAnythingIsBuilt) {
  // An empty argument is enough here, because the directory check fails before anything is built.
  acpFactory factory("");
  auto sink = std::make_shared<testsupport::RecordingSink>();
  plugin::Spec fixture;
  fixture.Name = "fx";
  fixture.Type = "stdio";
  fixture.Command = TW_MCP_FIXTURE;
  fixture.Args = {"serve"};
  // " sub " is trimmed before the check, and the error message names the trimmed value.
  for (std::string cwd : {"rel/dir", " sub ", "./x"}) {
    auto got = factory.NewSession(base::Context(), acp::SessionParams{cwd, {fixture}, sink});
    ASSERT_FALSE(got) << cwd;
    EXPECT_EQ(got.error().message(),
              "session cwd must be an absolute path: " + std::string(base::TrimSpace(cwd)));
  }
  EXPECT_TRUE(sink->Events().empty());
  // No events reached the sink and the test process has no child processes, so the MCP fixture was
  // never started.
  EXPECT_TRUE(tarnwick::testing::LiveDescendants(::getpid()).empty());
}

}  // namespace
}  // namespace tarnwick::cli
