// The standard input/output transport against the fixture program: wire bytes, lines that
// are not answers, failures with the standard error tail, time-outs and the child's end.
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/env.h"
#include "plugin/client.h"
#include "plugin/stdio_transport.h"
#include "plugin_test_util.h"

namespace tarnwick::plugin {
namespace {

using nlohmann::json;
using testutil::FixtureSpec;
using testutil::ReadLines;

// Logged stores a log path for each spec so the test can read back, after close, what the child
// received.
class StdioTransport : public testutil::PluginTest {
 protected:
  /// A fixture spec in mode that logs what it receives to a file of its own.
  Spec Logged(std::string name, std::string mode, std::vector<std::string> extra = {}) {
    // log_ keeps only the path from the latest Logged call; in the loop over modes each mode
    // writes to its own file, named after the mode.
    log_ = tmp_.path(name + ".log");
    // --log and its path go right after the mode, ahead of the caller's extra arguments.
    extra.insert(extra.begin(), {"--log", log_});
    return FixtureSpec(std::move(name), std::move(mode), std::move(extra));
  }
  std::string log_;
};

TEST_F(StdioTransport, WireBytes) {
  // Log lines starting with "#" are the fixture's own notes; every other line is the exact JSON
  // text the client wrote.
  auto client = StartClient(Logged("f", "serve"));
  ASSERT_TRUE(client) << client.error().message();
  auto tools = (*client)->listTools(base::Context::Background());
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0]->Name(), "mcp__f__echo");
  EXPECT_TRUE((*tools)[0]->ReadOnly());
  EXPECT_FALSE((*tools)[1]->ReadOnly());
  // Empty arguments go out as {}, which the fixture echoes back.
  tool::Result r = (*tools)[1]->Execute(base::Context::Background(), "");
  EXPECT_EQ(r.Output, "called t with {}");
  // "[1]" is not an object, so the client refuses it before writing: the count of four wire lines
  // shows no second tools/call went out.
  tool::Result bad = (*tools)[1]->Execute(base::Context::Background(), "[1]");
  ASSERT_TRUE(bad.Err);
  EXPECT_TRUE(bad.Err.message().starts_with("invalid args: ")) << bad.Err.message();
  (*client)->close();

  std::vector<std::string> lines = ReadLines(log_);
  std::vector<std::string> wire;
  for (auto& l : lines) {
    if (!l.starts_with("#")) wire.push_back(l);
  }
  // initialize (id 1), the initialized notification without id, tools/list (id 2) and the one
  // tools/call (id 3); keys appear in sorted order in each line.
  ASSERT_EQ(wire.size(), 4u);
  EXPECT_EQ(
      wire[0],
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tarnwick","version":"dev"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(wire[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(wire[2], R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  EXPECT_EQ(
      wire[3],
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{},"name":"t"}})");
}

TEST_F(StdioTransport, LinesThatAreNotAnswersAreSkipped) {
  // Both modes send the client lines that are not answers to its requests; the client must skip
  // them and still find its own answers.
  for (std::string mode : {"banner", "roots"}) {
    auto client = StartClient(Logged(mode, mode));
    ASSERT_TRUE(client) << mode << ": " << client.error().message();
    auto tools = (*client)->listTools(base::Context::Background());
    ASSERT_TRUE(tools) << mode << ": " << tools.error().message();
    EXPECT_EQ(tools->size(), 2u) << mode;
    (*client)->close();
    for (const std::string& line : ReadLines(log_)) {
      // No line the client sent mentions "roots-1" or carries a result, so the client never
      // replied to the server's own messages.
      EXPECT_EQ(line.find("roots-1"), std::string::npos) << line;
      EXPECT_EQ(line.find("\"result\""), std::string::npos) << "answered the server: " << line;
    }
  }
}

TEST_F(StdioTransport, PagedListsYieldTheFirstPage) {
  auto client = StartClient(Logged("p", "paged"));
  ASSERT_TRUE(client) << client.error().message();
  auto tools = (*client)->listTools(base::Context::Background());
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0]->Name(), "mcp__p__t1");
  (*client)->close();
  // One tools/list in the log shows the client kept the first page and never asked for the next
  // one.
  int lists = 0;
  for (const std::string& line : ReadLines(log_))
    lists += line.find("tools/list") != std::string::npos;
  EXPECT_EQ(lists, 1);
}

TEST_F(StdioTransport, AChildThatDiesShowsItsStandardError) {
  Spec crash = FixtureSpec("crash", "crash");
  std::string seen;
  std::mutex seenMu;
  // The callback may run on another thread than the test, so seen is guarded, and the test takes
  // the same lock before reading it.
  crash.Stderr = [&](std::string_view piece) {
    std::lock_guard lock(seenMu);
    seen += piece;
  };
  auto client = StartClient(crash);
  ASSERT_FALSE(client);
  // The error joins the plugin name, the read failure and the standard error tail without its
  // newline, while the callback got the raw "boom\n".
  EXPECT_EQ(client.error().message(), R"(plugin "crash": read: EOF: stderr: boom)");
  // Is finds the EOF kind beneath the wrapping text.
  EXPECT_TRUE(base::Is(client.error(), base::ErrorKind::kEOF));
  std::lock_guard lock(seenMu);
  EXPECT_EQ(seen, "boom\n");
}

TEST_F(StdioTransport, TheTailKeepsTheLast16KiB) {
  auto client = StartClient(FixtureSpec("flood", "flood"));
  ASSERT_FALSE(client);
  std::string all;
  // Rebuilds what flood writes, "e0;e1;e2;…" cut at 20000 bytes; the error must carry only the
  // last kStderrTailLimit bytes of it.
  for (int i = 0; all.size() < 20000; ++i) all += "e" + std::to_string(i) + ";";
  all.resize(20000);
  EXPECT_EQ(client.error().message(),
            R"(plugin "flood": read: EOF: stderr: )" + all.substr(20000 - kStderrTailLimit));

  // Write reports the full length of each piece, 3 and 5, but the buffer keeps only the last 4
  // bytes of " abcdef ", which is "def "; String drops the trailing space that Bytes keeps.
  TailBuffer tail(4);
  EXPECT_EQ(tail.Write(" ab"), 3u);
  EXPECT_EQ(tail.Write("cdef "), 5u);
  EXPECT_EQ(tail.Bytes(), "def ");
  EXPECT_EQ(tail.String(), "def");
  // A limit of 0 keeps everything: all 100 bytes stay.
  TailBuffer unbounded(0);
  unbounded.Write(std::string(100, 'x'));
  EXPECT_EQ(unbounded.Bytes().size(), 100u);
}

TEST_F(StdioTransport, ACallWhoseContextEndsLeavesTheConnectionUsable) {
  // Each answer is delayed 400 ms, far past the 50 ms deadline below.
  auto client = StartClient(Logged("slow", "serve", {"--delay-ms", "400"}));
  ASSERT_TRUE(client) << client.error().message();
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto late =
      (*client)->call(ctx, "tools/call", json{{"name", "t"}, {"arguments", json::object()}});
  // The call has already failed on its 50 ms deadline; cancel only releases the context.
  cancel();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), base::ErrDeadlineExceeded());  // the context's own error
  // The late answer (id 2) arrives meanwhile and is dropped; this call is id 3.
  auto next = (*client)->call(base::Context::Background(), "tools/call",
                              json{{"name", "echo"}, {"arguments", {{"n", 3}}}});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(next->find(R"(called echo with {\"n\":3})"), std::string::npos) << *next;
  (*client)->close();
  // Ids 1, 2 and 3 are the handshake, the abandoned call and the next call: the abandoned id is
  // never reused, and its late answer did not stand in for id 3's.
  std::vector<std::string> ids;
  for (const std::string& line : ReadLines(log_)) {
    if (line.starts_with("#")) continue;
    auto msg = json::parse(line);
    if (msg.contains("id")) ids.push_back(msg["id"].dump());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(StdioTransport, CallsAfterTheChildEndedFailWithoutASignal) {
  auto client = StartClient(FixtureSpec("f", "serve"));
  ASSERT_TRUE(client) << client.error().message();
  auto ctx = base::Context::Background();
  // Kill the server behind the client's back: the next write meets a closed pipe.
  auto pids = testutil::LiveChildrenRunning(testutil::kFixture);
  // Exactly one fixture child runs among this test's descendants, the one behind the client.
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  // Waits until the pid is gone, so the calls below meet a dead child and not a dying one.
  ASSERT_TRUE(
      tarnwick::testing::Eventually([&] { return tarnwick::testing::ProcessGone(pids[0]); }));
  // Repeated so calls after the reader has seen the end fail as well; either message is accepted,
  // because timing decides whether the read's EOF or the write error comes first.
  for (int i = 0; i < 3; ++i) {
    auto r = (*client)->call(ctx, "tools/list", json::object());
    ASSERT_FALSE(r);
    const std::string msg = r.error().message();
    EXPECT_TRUE(msg == R"(plugin "f": read: EOF)" ||
                msg.starts_with(R"(plugin "f": write tools/list: )"))
        << msg;
  }
  (*client)->close();
}

TEST_F(StdioTransport, ANotificationTheChildCannotTakeFailsTheHandshake) {
  // The child closes its standard input, so the handshake's notification meets a broken pipe; this
  // message has no plugin prefix but carries the child's standard error.
  auto client = StartClient(FixtureSpec("closed", "closein"));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "write: broken pipe: stderr: stdin closed");
  EXPECT_TRUE(base::Is(client.error(), base::ErrorKind::kClosed));
  // A failed handshake must not leave the child running.
  EXPECT_TRUE(tarnwick::testing::Eventually(
      [] { return testutil::LiveChildrenRunning(testutil::kFixture).empty(); }));
}

TEST_F(StdioTransport, CloseEndsTheWholeProcessGroup) {
  // A shell that leaves a grandchild in its group: closing must end both.
  Spec spec;
  spec.Name = "tree";
  spec.Command = "/bin/sh";
  // sleep runs in the background in the shell's group, and exec turns the shell into the fixture,
  // so the client's own child is the fixture.
  spec.Args = {"-c", "sleep 300 & exec " + testutil::kFixture + " serve"};
  auto client = StartClient(spec);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_FALSE(testutil::LiveChildrenRunning("sleep 300").empty());
  (*client)->close();
  // Checked at once, with no Eventually, so close must not return before the group has ended.
  EXPECT_TRUE(testutil::LiveChildrenRunning("sleep 300").empty());
  EXPECT_TRUE(testutil::LiveChildrenRunning(testutil::kFixture).empty());
  auto after = (*client)->call(base::Context::Background(), "tools/list", json::object());
  // Once closed, a call fails.
  EXPECT_FALSE(after);
}

TEST_F(StdioTransport, TheLifetimeContextEndsTheChild) {
  auto [life, cancel] = base::WithCancel(base::Context::Background());
  // The lifetime context is separate from the handshake context, so cancelling it alone must end
  // the child after a good start.
  auto client = start(life, base::Context::Background(), FixtureSpec("f", "serve"));
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_EQ(testutil::LiveChildrenRunning(testutil::kFixture).size(), 1u);
  cancel();
  EXPECT_TRUE(tarnwick::testing::Eventually(
      [] { return testutil::LiveChildrenRunning(testutil::kFixture).empty(); }));
  auto r = (*client)->call(base::Context::Background(), "tools/list", json::object());
  ASSERT_FALSE(r);
  // Whether the reader saw the end first or the write met the closed pipe.
  const std::string msg = r.error().message();
  EXPECT_TRUE(msg == R"(plugin "f": read: EOF)" ||
              msg == R"(plugin "f": write tools/list: write: broken pipe)")
      << msg;
  (*client)->close();
}

TEST_F(StdioTransport, WorkingDirectoryAndLowPriority) {
  Spec spec;
  spec.Name = "pwd";
  spec.Command = "/bin/sh";
  // Reads the handshake, reports its folder and niceness on standard error and ends.
  spec.Args = {"-c", "read line; pwd >&2; cut -d' ' -f19 /proc/self/stat >&2; exit 1"};
  spec.Dir = tmp_.mkdir("work");
  spec.LowPriority = true;
  // Five steps below the test's own priority (which a CI run may already have lowered).
  errno = 0;
  int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  // An own priority of 0 gives 5; 17 gives 19, because niceness stops at 19.
  const int expected = std::min(own + 5, 19);
  auto client = StartClient(spec);
  ASSERT_FALSE(client);
  // The standard error tail carries the folder and then the niceness, showing that Dir and
  // LowPriority both took effect.
  EXPECT_EQ(client.error().message(), R"(plugin "pwd": read: EOF: stderr: )" + spec.Dir + "\n" +
                                          std::to_string(expected));
}

TEST(StdioEnvironment, MergeRules) {
  // Mixed on purpose: a differently cased "Path", an entry with an empty name, and a duplicate
  // PATH.
  std::vector<std::string> base = {"PATH=/bin", "Path=/x", "HOME=/h", "=C:=C:\\", "PATH=/dup"};
  // The first entry of the exact name is replaced in place, later ones dropped.
  EXPECT_EQ(setEnvValue(base, "PATH", "/new"),
            (std::vector<std::string>{"PATH=/new", "Path=/x", "HOME=/h", "=C:=C:\\"}));
  // Names are compared case-sensitively here.
  EXPECT_EQ(setEnvValue(base, "path", "/p").back(), "path=/p");
  // An entry with an empty name never matches.
  EXPECT_EQ(setEnvValue({"=C:=x"}, "", "y"), (std::vector<std::string>{"=C:=x", "=y"}));
  // envValue returns the last matching entry, "/dup" rather than "/bin".
  EXPECT_EQ(envValue(base, "PATH"), "/dup");
  // The lookup is case-sensitive, and a missing name gives "".
  EXPECT_EQ(envValue(base, "path"), "");
  // B is replaced in place, C is appended, and pairs whose name is empty or holds '=' are dropped.
  EXPECT_EQ(mergeEnv({"A=1", "B=2"}, {{"B", "3"}, {"C", "4"}, {"", "x"}, {"D=E", "5"}}),
            (std::vector<std::string>{"A=1", "B=3", "C=4"}));
  // Entries of both lists in first-seen order, with empty entries and duplicates dropped: "/a:/b:"
  // and ":/b:/c::/a" give "/a:/b:/c".
  EXPECT_EQ(mergePathLists("/a:/b:", ":/b:/c::/a"), "/a:/b:/c");
  EXPECT_EQ(mergePathLists("", "/c"), "/c");
}

TEST_F(StdioTransport, ProgramResolution) {
  std::string bin = tmp_.mkdir("bin");
  // mytool is executable, notexec is not, and adir is a folder, for the rule that only executable
  // regular files count.
  std::string tool = tmp_.write("bin/mytool", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  tmp_.write("bin/notexec", "x");
  tmp_.mkdir("bin/adir");
  std::string home = tmp_.mkdir("home");
  // .local/bin stays empty and .cargo/bin holds cargotool, both folders under the given HOME.
  std::string local = tmp_.mkdir("home/.local/bin");
  std::string cargo = tmp_.mkdir("home/.cargo/bin");
  std::string homeTool = tmp_.write("home/.cargo/bin/cargotool", "#!/bin/sh\n");
  ::chmod(homeTool.c_str(), 0755);

  auto resolve = [&](const std::string& command, std::vector<std::string> env) {
    Spec s;
    s.Name = "r";
    s.Command = command;
    // Resolution sees only the env passed here, not the test's own environment.
    return resolveStdioExecutable(s, std::move(env));
  };
  // A command with a slash is used as it is.
  auto direct = resolve("./x/y", {"PATH=" + bin});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->path, "./x/y");
  // Found on PATH; empty and relative entries are never searched.
  auto onPath = resolve("mytool", {"PATH=:bin:.:" + bin, "HOME=" + home});
  ASSERT_TRUE(onPath);
  EXPECT_EQ(onPath->path, bin + "/mytool");
  // Only executable regular files count.
  for (std::string name : {"notexec", "adir"}) {
    EXPECT_FALSE(resolve(name, {"PATH=" + bin, "HOME=" + home})) << name;
  }
  struct stat st {};
  // /usr/local/bin takes part only where it exists on the machine, so the expected PATH below
  // depends on it.
  std::string usrLocal =
      ::stat("/usr/local/bin", &st) == 0 && S_ISDIR(st.st_mode) ? "/usr/local/bin:" : "";
  // Found in a fallback folder: the child keeps the extended PATH.
  auto fallback = resolve("cargotool", {"PATH=" + bin + ":" + local, "HOME=" + home});
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(fallback->path, homeTool);
  // The kept folders in front, then the old entries without the duplicate.
  EXPECT_EQ(envValue(fallback->env, "PATH"), local + ":" + usrLocal + cargo + ":" + bin);
  // Not found: the exact text, with the PATH searched last.
  auto missing = resolve("no-such-tool-xyz", {"PATH=" + bin, "HOME=" + home});
  ASSERT_FALSE(missing);
  // The error shows the same extended list the fallback case built, not the PATH that was passed
  // in.
  std::string searched = local + ":" + usrLocal + cargo + ":" + bin;
  EXPECT_EQ(
      missing.error().message(),
      R"(stdio plugin "r": command "no-such-tool-xyz" not found on PATH; GUI launches and non-interactive sessions may not inherit your shell PATH. Use an absolute command path or set PATH in the MCP server env. PATH=")" +
          searched + "\"");
}

}  // namespace
}  // namespace tarnwick::plugin
