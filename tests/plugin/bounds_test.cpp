// What a misbehaving MCP server cannot do: send a message past the size bound on either
// transport, leave a tool call waiting for an answer that never comes, or hand the model a
// tool name the services refuse.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include "base/text.h"
#include "plugin/cache.h"
#include "plugin/client.h"
#include "plugin/host.h"
#include "plugin/http_transport.h"
#include "plugin/lazy_toolset.h"
#include "plugin_test_util.h"
#include "scripted_mcp.h"
#include "support/log_capture.h"
#include "tool/tool.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface (GCC ships the functions but not their header).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                              void (*onFree)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace tarnwick::plugin {
namespace {

using nlohmann::json;
using tarnwick::testing::Eventually;
using testsupport::ScriptedPiece;
using testsupport::ScriptedResponse;
using testutil::FixtureSpec;
using testutil::LiveChildrenRunning;
using testutil::ReadLines;
using testutil::ScriptedMCP;
using ToolList = std::vector<std::shared_ptr<tool::Tool>>;

/// How long a test waits for a call that the code under test must end by itself.
constexpr auto kGenerous = std::chrono::seconds(30);

std::shared_ptr<tool::Tool> Named(const ToolList& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t->Name() == name) return t;
  }
  return nullptr;
}

/// Runs a tool under a context that ends after kGenerous, so that a call that would hang
/// fails the test instead of stalling it.
tool::Result RunBounded(const std::shared_ptr<tool::Tool>& t, std::string_view args = "{}") {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kGenerous);
  tool::Result r = t->Execute(ctx, args);
  cancel();
  return r;
}

class McpBounds : public testutil::PluginTest {
 protected:
  ~McpBounds() override {
    CloseAll();
    EXPECT_TRUE(Eventually([] { return LiveChildrenRunning(testutil::kFixture).empty(); }));
  }
  /// Connects to spec's server and lists its tools; CloseAll ends the connection.
  ToolList Connect(const Spec& spec) {
    auto client = StartClient(spec);
    EXPECT_TRUE(client) << client.error().message();
    if (!client) return {};
    clients_.push_back(*client);
    auto tools = (*client)->listTools(base::Context::Background());
    EXPECT_TRUE(tools) << tools.error().message();
    return tools ? *tools : ToolList{};
  }
  void CloseAll() {
    for (auto& c : clients_) c->close();
    clients_.clear();
  }
  /// The fixture with tools "t" and "bad", the latter answered as how says.
  Spec Bad(std::string name, std::string how, size_t size = 0) {
    log_ = tmp_.path(name + ".log");
    return FixtureSpec(std::move(name), "serve",
                       {"--log", log_, "--tools", "t,bad", "--bad", std::move(how), "--size",
                        std::to_string(size)});
  }
  /// Handshakes the fixture received: one per connection.
  int Starts() const {
    int n = 0;
    for (const std::string& line : ReadLines(log_)) n += line.starts_with("#start");
    return n;
  }
  std::string log_;
  std::vector<std::shared_ptr<Client>> clients_;
};

/// The most heap in use (bytes, all threads) at once while it counts, above what was in
/// use when it began. Reads the sanitizer's allocator hooks, so it counts only in builds
/// with AddressSanitizer; Available says whether it does.
class HeapPeak {
 public:
  static bool Available() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    return installed;
#else
    return false;
#endif
  }
  HeapPeak() {
    live_ = 0;
    peak_ = 0;
    counting_ = true;
  }
  ~HeapPeak() { counting_ = false; }
  long long Peak() const { return peak_; }

 private:
  static void onMalloc(const volatile void*, size_t size) {
    if (!counting_.load(std::memory_order_relaxed)) return;
    long long now = live_.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
    for (long long seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);) {
    }
  }
  static void onFree(const volatile void* p) {
#if defined(__SANITIZE_ADDRESS__)
    if (!counting_.load(std::memory_order_relaxed) || !p) return;
    live_.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)));
#else
    (void)p;
#endif
  }
  static inline std::atomic<bool> counting_{false};
  static inline std::atomic<long long> live_{0}, peak_{0};
};

TEST_F(McpBounds, ALargeToolResultIsHeldAboutTwiceAtMost) {
  if (!HeapPeak::Available()) GTEST_SKIP() << "heap use is counted through AddressSanitizer";
  constexpr size_t kLine = 15 << 20;
  const std::string head =
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":")";
  const size_t fill = kLine - head.size() - std::string(R"("}]}})").size();
  const std::string escaped = R"(\u003ca\u003e\n)";
  struct Case {
    std::string how;
    std::string unit;  // what each piece of the fill decodes to
    size_t pieces;
  } cases[] = {
      {"big-result", "x", fill},
      {"big-escaped", "<a>\n", fill / escaped.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ToolList tools = Connect(Bad("big", c.how, kLine));
    auto bad = Named(tools, "mcp__big__bad");
    ASSERT_TRUE(bad);
    tool::Result r;
    long long peak = 0;
    {
      HeapPeak counter;
      r = RunBounded(bad);
      peak = counter.Peak();
    }
    ASSERT_FALSE(r.Err) << r.Err.message();
    std::string want;
    want.reserve(c.unit.size() * c.pieces);
    for (size_t i = 0; i < c.pieces; ++i) want += c.unit;
    ASSERT_EQ(r.Output.size(), want.size());
    EXPECT_TRUE(r.Output == want)
        << "the text differs from the answer's, first at "
        << std::mismatch(want.begin(), want.end(), r.Output.begin()).first - want.begin();
    // The answer's line as read, then its result as raw text, then the text: no more than
    // two of them at a time, with room for the buffers' growth.
    EXPECT_LT(peak, static_cast<long long>(kLine) * 5 / 2)
        << "peak heap " << (peak >> 20) << " MiB for a " << (kLine >> 20) << " MiB answer";
    std::cout << c.how << ": peak heap " << (peak >> 20) << " MiB for a " << (kLine >> 20)
              << " MiB answer\n";
    CloseAll();
  }
}

TEST_F(McpBounds, AStdioMessagePastTheBoundEndsTheConnection) {
  struct Case {
    std::string how;
    size_t size;
    bool fits;
  } cases[] = {
      {"big-result", kMessageLimit, true},       // the largest line taken
      {"big-result", kMessageLimit + 1, false},  // one byte more
      {"huge-line", 4 * kMessageLimit, false},   // a line that never ends
  };
  static_assert(kHTTPBodyLimit == kMessageLimit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how + " " + std::to_string(c.size));
    ToolList tools = Connect(Bad("big", c.how, c.size));
    ASSERT_FALSE(tools.empty());
    tool::Result r = RunBounded(Named(tools, "mcp__big__bad"));
    tool::Result next = RunBounded(Named(tools, "mcp__big__t"));
    if (c.fits) {
      ASSERT_FALSE(r.Err) << r.Err.message();
      // The line less the JSON around the one text item.
      std::string head = R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":")";
      EXPECT_EQ(r.Output.size(), c.size - head.size() - std::string(R"("}]}})").size());
      EXPECT_EQ(r.Output.find_first_not_of('x'), std::string::npos);
      EXPECT_EQ(next.Output, "called t with {}") << next.Err.message();
    } else {
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err.message(), R"(plugin "big": read: response exceeds 16 MiB)");
      // The connection is closed: the child is gone and a later call fails the same way.
      EXPECT_TRUE(Eventually([] { return LiveChildrenRunning(testutil::kFixture).empty(); }));
      ASSERT_TRUE(next.Err);
      EXPECT_EQ(next.Err.message(), R"(plugin "big": read: response exceeds 16 MiB)");
    }
    CloseAll();
  }
}

TEST_F(McpBounds, AHostRecordsALostConnectionAndReconnectsOnTheNextUse) {
  StartResult r =
      StartAvailable(base::Context::Background(), {Bad("big", "big-result", kMessageLimit + 1)});
  ASSERT_TRUE(r.host);
  ASSERT_TRUE(r.host->Failures().empty());
  auto bad = Named(r.tools, "mcp__big__bad");
  auto t = Named(r.tools, "mcp__big__t");
  ASSERT_TRUE(bad && t);

  tool::Result failed = RunBounded(bad);
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err.message(), R"(plugin "big": read: response exceeds 16 MiB)");
  auto failures = r.host->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Name, "big");
  EXPECT_EQ(failures[0].Transport, "stdio");
  EXPECT_EQ(failures[0].Error, R"(plugin "big": read: response exceeds 16 MiB)");
  EXPECT_TRUE(Eventually([] { return LiveChildrenRunning(testutil::kFixture).empty(); }));
  EXPECT_EQ(Starts(), 1);

  // The next use starts the server again, and the record goes.
  tool::Result ok = RunBounded(t, R"({"n":1})");
  EXPECT_FALSE(ok.Err) << ok.Err.message();
  EXPECT_EQ(ok.Output, R"(called t with {"n":1})");
  EXPECT_EQ(Starts(), 2);
  EXPECT_TRUE(r.host->Failures().empty());
  EXPECT_EQ(LiveChildrenRunning(testutil::kFixture).size(), 1u);
  r.host->Close();
}

TEST_F(McpBounds, AServerKilledBetweenCallsIsStartedAgainOnTheNextUse) {
  StartResult r = StartAvailable(base::Context::Background(), {Bad("gone", "wrong-id")});
  ASSERT_TRUE(r.host);
  auto t = Named(r.tools, "mcp__gone__t");
  ASSERT_TRUE(t);
  auto pids = LiveChildrenRunning(testutil::kFixture);
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  ASSERT_TRUE(Eventually([&] { return tarnwick::testing::ProcessGone(pids[0]); }));
  tool::Result ok = RunBounded(t);
  EXPECT_FALSE(ok.Err) << ok.Err.message();
  EXPECT_EQ(ok.Output, "called t with {}");
  EXPECT_EQ(Starts(), 2);
  EXPECT_TRUE(r.host->Failures().empty());
  r.host->Close();
}

/// An event stream of keep-alive comments, size bytes in all, that then stays open.
ScriptedResponse CommentStream(size_t size) {
  ScriptedResponse resp = testsupport::SseResponse({});
  std::string piece = ": " + std::string(64 << 10, '.') + "\n";
  size_t sent = 0;
  do {
    resp.body.push_back(ScriptedPiece{piece});
    sent += piece.size();
  } while (sent < size);
  resp.end = ScriptedResponse::End::kHang;
  return resp;
}

TEST_F(McpBounds, AToolCallWithoutAnAnswerEndsAtItsBound) {
  EXPECT_EQ(Spec{}.CallTimeout, std::chrono::minutes(10));
  EXPECT_EQ(base::GoDuration(Spec{}.CallTimeout), "10m0s");
  // An event stream that only keeps itself alive.
  ScriptedMCP comments([](const std::string& method, int64_t,
                          const testsupport::RecordedRequest&) -> std::optional<ScriptedResponse> {
    if (method != "tools/call") return std::nullopt;
    return CommentStream(1);
  });
  struct Case {
    std::string how;
    Spec spec;
    std::string tool, want;
  } cases[] = {
      {"wrong-id", Bad("slow", "wrong-id"), "mcp__slow__bad",
       R"(plugin "slow": tools/call bad: no answer within 3s)"},
      {"no-newline", Bad("slow", "no-newline"), "mcp__slow__bad",
       R"(plugin "slow": tools/call bad: no answer within 3s)"},
      {"comments", comments.spec(), "mcp__h__t",
       R"(plugin "h": tools/call t: no answer within 3s)"},
  };
  for (Case& c : cases) {
    const std::string& how = c.how;
    SCOPED_TRACE(how);
    testsupport::LogCapture logs;
    // Past its limit a silent call ends; within it a good call on a loaded machine answers.
    c.spec.CallTimeout = std::chrono::seconds(3);
    ToolList tools = Connect(c.spec);
    ASSERT_FALSE(tools.empty());
    tool::Result r = RunBounded(Named(tools, c.tool));
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err.message(), c.want);
    EXPECT_TRUE(base::Is(r.Err, base::ErrorKind::kDeadlineExceeded));
    if (how == "wrong-id") {
      // The answer under id 1003 is dropped with a log line, and the connection still works.
      ASSERT_TRUE(Eventually([&] {
        for (const auto& rec : logs.Records()) {
          if (rec.message == "plugin: dropped an answer for an unknown request id") return true;
        }
        return false;
      }));
      for (const auto& rec : logs.Records()) {
        if (rec.message != "plugin: dropped an answer for an unknown request id") continue;
        EXPECT_EQ(testsupport::LogCapture::FieldOf(rec, "server"), "slow");
        EXPECT_EQ(testsupport::LogCapture::FieldOf(rec, "id"), "1003");
      }
      EXPECT_EQ(RunBounded(Named(tools, "mcp__slow__t")).Output, "called t with {}");
    }
    CloseAll();
  }
}

TEST_F(McpBounds, CancellingAToolCallStillEndsItAtOnce) {
  Spec spec = Bad("slow", "wrong-id");  // the ten-minute bound
  ToolList tools = Connect(spec);
  ASSERT_FALSE(tools.empty());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    // Once the call reached the server, the turn is cancelled.
    (void)Eventually([&] {
      for (const std::string& line : ReadLines(log_)) {
        if (line.find(R"("name":"bad")") != std::string::npos) return true;
      }
      return false;
    });
    cancel();
  });
  tool::Result r = Named(tools, "mcp__slow__bad")->Execute(ctx, "{}");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err, base::ErrCanceled());
  CloseAll();
}

TEST_F(McpBounds, HttpAnswersPastTheBoundSaySo) {
  struct Case {
    const char* name;
    std::function<ScriptedResponse()> answer;
  } cases[] = {
      {"json body",
       [] {
         return testsupport::JsonResponse(
             testutil::Reply(3, {{"text", std::string(kHTTPBodyLimit, 'x')}}));
       }},
      {"event stream", [] { return CommentStream(kHTTPBodyLimit + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMCP server([&](const std::string& method, int64_t,
                           const testsupport::RecordedRequest&) -> std::optional<ScriptedResponse> {
      if (method != "tools/call") return std::nullopt;
      return c.answer();
    });
    ToolList tools = Connect(server.spec());
    ASSERT_FALSE(tools.empty());
    tool::Result r = RunBounded(Named(tools, "mcp__h__t"));
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err.message(), R"(plugin "h": response exceeds 16 MiB)");
    CloseAll();
  }
}

// ---- exposed names ----------------------------------------------------------------------

std::string Sha256Hex8(std::string_view s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

TEST(ExposedNames, FitTheModelServicesAndStayDistinctAndStable) {
  const std::string a300(300, 'a');
  const std::string shared = std::string(100, 'p');
  const std::string server40(40, 's'), server41(41, 's');
  struct Case {
    std::string server, tool, want;
  } cases[] = {
      {"srv", "read", "mcp__srv__read"},
      {"srv", std::string(54, 'r'), "mcp__srv__" + std::string(54, 'r')},  // 64: kept whole
      {"srv", std::string(55, 'r'),  // 65: cut, the hash over the whole name
       "mcp__srv__" + std::string(45, 'r') + "_" + Sha256Hex8("mcp__srv__" + std::string(55, 'r'))},
      {"srv", a300, "mcp__srv__" + std::string(45, 'a') + "_" + Sha256Hex8("mcp__srv__" + a300)},
      // No "__" at the cut: the tool part never ends in "_" before the hash.
      {"srv", std::string(44, 'q') + "__" + std::string(20, 'q'),
       "mcp__srv__" + std::string(44, 'q') + "_" +
           Sha256Hex8("mcp__srv__" + std::string(44, 'q') + "__" + std::string(20, 'q'))},
      {server40, "t", "mcp__" + server40 + "__t"},
      // A server part past 40 bytes is cut on its own, the same way for all of its tools.
      {server41, "t", "mcp__" + std::string(31, 's') + "_" + Sha256Hex8(server41) + "__t"},
      {server41, a300,
       [&] {
         std::string prefix = "mcp__" + std::string(31, 's') + "_" + Sha256Hex8(server41) + "__";
         return prefix + std::string(8, 'a') + "_" + Sha256Hex8(prefix + a300);
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " / " + c.tool);
    std::string got = toolName(c.server, c.tool);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), kMaxToolNameBytes);
    EXPECT_EQ(toolName(c.server, c.tool), got) << "same mapping every time";
    EXPECT_TRUE(got.starts_with(ToolPrefix(c.server)));
    tool::MCPName split;
    ASSERT_TRUE(tool::SplitMCPName(got, split));
    EXPECT_EQ("mcp__" + split.Server + "__", ToolPrefix(c.server));
    EXPECT_TRUE(std::regex_match(got, std::regex("[A-Za-z0-9_-]+")));
  }
  // Long names that share a long start stay apart, and so do long servers.
  std::set<std::string> names;
  for (char last : {'1', '2', '3'}) names.insert(toolName("srv", shared + last));
  EXPECT_EQ(names.size(), 3u);
  EXPECT_NE(ToolPrefix(std::string(60, 's') + "1"), ToolPrefix(std::string(60, 's') + "2"));
}

class ExposedNamesOnTheWire : public McpBounds {};

TEST_F(ExposedNamesOnTheWire, ACallIsRoutedToTheServersOwnName) {
  const std::string shared(200, 'n');
  const std::string one = shared + "_one", two = shared + "_two";
  Spec spec = FixtureSpec("wire", "serve", {"--tools", one + "," + two});
  ToolList tools = Connect(spec);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_NE(tools[0]->Name(), tools[1]->Name());
  for (const std::string& raw : {one, two}) {
    auto t = Named(tools, toolName("wire", raw));
    ASSERT_TRUE(t) << raw;
    EXPECT_LE(t->Name().size(), kMaxToolNameBytes);
    tool::Result r = RunBounded(t);
    EXPECT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Output, "called " + raw + " with {}");
  }
  CloseAll();

  // A later start from the schema cache names the stand-in the same way, and its first
  // call reaches the server's own tool.
  auto host = NewHost();
  auto reg = tool::NewRegistry();
  CachedSchema entry;
  entry.Version = 1;
  entry.SpecHash = SpecFingerprint(spec);
  entry.Tools = {CachedTool{one, "d", R"({"type":"object"})", false}};
  ToolList standIns = LazyToolset(entry, host, reg, base::Context::Background(), false, spec);
  ASSERT_EQ(standIns.size(), 1u);
  EXPECT_EQ(standIns[0]->Name(), toolName("wire", one));
  tool::Result r = RunBounded(standIns[0]);
  EXPECT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Output, "called " + one + " with {}");
  host->Close();
}

}  // namespace
}  // namespace tarnwick::plugin
