// The streamable HTTP transport against the scripted local server (every failure case) and
// against server-everything in its streamableHttp mode.
#include "platform/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "plugin/client.h"
#include "plugin/http_transport.h"
#include "plugin_test_util.h"
#include "proc/proc.h"
#include "scripted_mcp.h"
#include "support/test_proxies.h"

namespace tarnwick::plugin {
namespace {

using nlohmann::json;
using testsupport::JsonResponse;
using testsupport::RecordedRequest;
using testsupport::ScriptedPiece;
using testsupport::ScriptedResponse;
using testsupport::SseData;
using testsupport::SseResponse;
using testutil::Accepted;
using testutil::Reply;
using testutil::ScriptedMCP;

class HttpTransport : public testutil::PluginTest {};

// Each case gives a fresh scripted server one answer rule and checks the exact text of the failed
// start; only the first request that gets a non-default answer decides the message.
TEST_F(HttpTransport, StatusFailuresReadAsThePartsSay) {
  struct Case {
    const char* name;
    ScriptedMCP::Answer answer;
    std::string want;
  } cases[] = {
      {"401 on initialize",
       [](const std::string&, int64_t, const RecordedRequest&) {
         // The body's trailing newline does not reach the expected message, which ends at
         // "unauthorized".
         return std::optional(ScriptedResponse{.status = 401, .body = {{"unauthorized\n"}}});
       },
       R"(plugin "h": initialize: http 401: unauthorized)"},
      {"500 on the notification",
       [](const std::string& method, int64_t,
          const RecordedRequest&) -> std::optional<ScriptedResponse> {
         // Returning nullopt leaves the request to the scripted server's usual answer, so
         // initialize succeeds here and only the follow-up notification fails.
         if (method != "notifications/initialized") return std::nullopt;
         return ScriptedResponse{.status = 500, .body = {{"broken"}}};
       },
       R"(plugin "h": notifications/initialized: http 500)"},
      {"error member",
       [](const std::string& method, int64_t id,
          const RecordedRequest&) -> std::optional<ScriptedResponse> {
         if (method != "initialize") return std::nullopt;
         // The HTTP status is a plain success, so the failure comes from the JSON-RPC error member
         // alone; the expected text holds its code and message but not the method name or the data
         // field.
         return JsonResponse(json{{"jsonrpc", "2.0"},
                                  {"id", id},
                                  {"error", {{"code", -32000}, {"message", "nope"}, {"data", 1}}}}
                                 .dump());
       },
       R"(plugin "h": rpc error -32000: nope)"},
  };
  for (auto& c : cases) {
    ScriptedMCP server(c.answer);
    auto client = StartClient(server.spec());
    // A start that fails yields no client, so error() is the only thing left to check.
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().message(), c.want) << c.name;
  }
}

// A 5000-byte error body appears in the message as exactly 4096 of its bytes after the "http 503:
// " prefix.
TEST_F(HttpTransport, ErrorBodiesAreCutAt4KiB) {
  ScriptedMCP server([](const std::string&, int64_t, const RecordedRequest&) {
    return std::optional(ScriptedResponse{.status = 503, .body = {{std::string(5000, 'x')}}});
  });
  auto client = StartClient(server.spec());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            R"(plugin "h": initialize: http 503: )" + std::string(4096, 'x'));
}

TEST_F(HttpTransport, AcceptedWithoutBodyIsNoResponse) {
  ScriptedMCP server([](const std::string& method, int64_t,
                        const RecordedRequest&) -> std::optional<ScriptedResponse> {
    // A bodyless accepted answer to a request that needs a result must fail at decoding rather
    // than count as an empty result.
    if (method == "tools/call") return Accepted();
    return std::nullopt;
  });
  auto client = StartClient(server.spec());
  ASSERT_TRUE(client) << client.error().message();
  auto r = (*client)->call(base::Context::Background(), "tools/call", json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(R"(plugin "h": decode response: )"))
      << r.error().message();
  (*client)->close();
}

// Session id handling: the client sends whatever session id the latest answer carried, matched in
// any header case and from any status. The expected list traces six requests: initialize sends
// none and gets s1; notifications/initialized and tools/list send s1, and tools/list brings s2;
// the next tools/call and the failing call send s2, and the 404 brings s3; the last tools/call
// sends s3.
TEST_F(HttpTransport, SessionIdFollowsTheLatestAnswer) {
  ScriptedMCP server([](const std::string& method, int64_t id,
                        const RecordedRequest&) -> std::optional<ScriptedResponse> {
    ScriptedResponse r = ScriptedMCP::Default(method, id);
    if (method == "initialize") r.headers.push_back({"mcp-session-id", "s1"});  // any case
    if (method == "tools/list") r.headers.push_back({"Mcp-Session-Id", "s2"});
    if (method == "fails") {
      r = ScriptedResponse{.status = 404, .headers = {{"MCP-SESSION-ID", "s3"}}};  // any status
    }
    return r;
  });
  auto client = StartClient(server.spec());
  ASSERT_TRUE(client) << client.error().message();
  auto ctx = base::Context::Background();
  ASSERT_TRUE((*client)->listTools(ctx));
  EXPECT_TRUE((*client)->call(ctx, "tools/call", json::object()));
  EXPECT_FALSE((*client)->call(ctx, "fails", json::object()));
  EXPECT_TRUE((*client)->call(ctx, "tools/call", json::object()));
  (*client)->close();

  std::vector<std::string> sent;
  // Header lookup here uses the canonical name, while the server set the name in three different
  // cases.
  for (const RecordedRequest& r : server.Requests()) sent.push_back(r.Header("Mcp-Session-Id"));
  EXPECT_EQ(sent, (std::vector<std::string>{"", "s1", "s1", "s2", "s2", "s3"}));
}

// Event-stream answers. The client must skip notifications, replies to other ids and server
// requests in the stream, and join a response whose data spans lines. Ids run initialize 1,
// tools/list 2, the echo tool's call 3 and "missing" 4, which fixes the id in the expected error
// below.
TEST_F(HttpTransport, EventStreams) {
  ScriptedMCP server([](const std::string& method, int64_t id,
                        const RecordedRequest&) -> std::optional<ScriptedResponse> {
    if (method == "tools/list") {
      std::string progress = json{
          {"jsonrpc", "2.0"},
          {"method", "notifications/progress"},
          {"params",
           {{"progress", 1}}}}.dump();
      // A reply to an id no request used, which must not be taken as the answer.
      std::string other = Reply(id + 100, {{"tools", json::array()}});
      // A server-to-client request that reuses the pending id; it has a method, so it is not the
      // response.
      std::string request = json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "roots/list"}}.dump();
      std::string reply = Reply(id, {{"tools", json::array({{{"name", "a"}}, {{"name", "b"}}})}});
      // The response's data split over two lines, after a comment, an event name and a
      // carriage return.
      size_t cut = reply.find("\"id\"");
      // The second data field has no space after the colon, and every line ends in CRLF.
      std::string split = ": keep-alive\r\nevent: message\r\ndata: " + reply.substr(0, cut) +
                          "\r\ndata:" + reply.substr(cut) + "\r\n\r\n";
      return SseResponse(
          {{"id: 1\n" + SseData(progress)}, {SseData(other)}, {SseData(request)}, {split}});
    }
    if (method == "tools/call") {
      // The last event has no empty line after it.
      return SseResponse(
          {{SseData(json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}}.dump())},
           {"data: " +
            Reply(id, {{"content", json::array({{{"type", "text"}, {"text", "last"}}})}})}});
    }
    // Answers id 5 instead of 4, so the stream closes with no response to the pending request.
    if (method == "missing") return SseResponse({{SseData(Reply(id + 1, json::object()))}});
    if (method == "error") {
      return SseResponse({{SseData(
          json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", 7}, {"message", "bad"}}}}
              .dump())}});
    }
    return std::nullopt;
  });
  auto client = StartClient(server.spec());
  ASSERT_TRUE(client) << client.error().message();
  auto ctx = base::Context::Background();
  auto tools = (*client)->listTools(ctx);
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  // Live tool names are the raw name behind the "mcp__" prefix and the server name "h".
  EXPECT_EQ((*tools)[0]->Name(), "mcp__h__a");

  // Executing the tool sends tools/call; its output is the text of the content item from the
  // final, unterminated event.
  tool::Result last = (*tools)[0]->Execute(ctx, "{}");
  EXPECT_FALSE(last.Err) << last.Err.message();
  EXPECT_EQ(last.Output, "last");

  auto missing = (*client)->call(ctx, "missing", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            R"(plugin "h": SSE stream ended without a response to id 4)");
  auto error = (*client)->call(ctx, "error", json::object());
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(), R"(plugin "h": rpc error 7: bad)");
  (*client)->close();
}

// The only event is a notification; tools/list has id 2 because initialize took 1.
TEST_F(HttpTransport, StreamWithoutTheResponse) {
  ScriptedMCP server([](const std::string& method, int64_t,
                        const RecordedRequest&) -> std::optional<ScriptedResponse> {
    if (method != "tools/list") return std::nullopt;
    return SseResponse(
        {{SseData(json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}}.dump())}});
  });
  auto client = StartClient(server.spec());
  ASSERT_TRUE(client) << client.error().message();
  auto tools = (*client)->listTools(base::Context::Background());
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message(), R"(plugin "h": SSE stream ended without a response to id 2)");
  (*client)->close();
}

// The server sends one comment and then keeps the connection open, so only the context deadline
// can end the read, and the error must keep that deadline as its kind.
TEST_F(HttpTransport, StreamCutByTheContext) {
  ScriptedMCP server([](const std::string& method, int64_t,
                        const RecordedRequest&) -> std::optional<ScriptedResponse> {
    if (method != "tools/call") return std::nullopt;
    ScriptedResponse r = SseResponse({{": waiting\n"}});
    r.end = ScriptedResponse::End::kHang;
    return r;
  });
  auto client = StartClient(server.spec());
  ASSERT_TRUE(client) << client.error().message();
  // Long enough for the stream to have begun on a loaded machine: the deadline ends its read.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  auto r = (*client)->call(ctx, "tools/call", json::object());
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(R"(plugin "h": read SSE: )")) << r.error().message();
  EXPECT_TRUE(base::Is(r.error(), base::ErrorKind::kDeadlineExceeded)) << r.error().message();
  (*client)->close();
}

// Header order and override: configured names are canonicalised, a configured Content-Type or
// Mcp-Session-Id takes the place of the default, and other configured headers follow. A session id
// from the server replaces the configured one from the second request on.
TEST_F(HttpTransport, HeadersInOrderWithConfiguredOnesReplacingDefaults) {
  ScriptedMCP server([](const std::string& method, int64_t id,
                        const RecordedRequest&) -> std::optional<ScriptedResponse> {
    ScriptedResponse r = ScriptedMCP::Default(method, id);
    if (method == "initialize") r.headers.push_back({"Mcp-Session-Id", "real"});
    return r;
  });
  Spec spec = server.spec();
  spec.Headers = {{"x-api-KEY", "k"},
                  {"content-type", "application/json; charset=utf-8"},
                  {"mcp-session-id", "configured"}};
  auto client = StartClient(spec);
  ASSERT_TRUE(client) << client.error().message();
  (*client)->close();
  std::vector<RecordedRequest> reqs = server.Requests();
  // Closing right after start leaves two requests: initialize and the initialized notification.
  ASSERT_EQ(reqs.size(), 2u);
  auto ours = [](const RecordedRequest& r) {
    std::vector<std::string> out;
    for (auto& [name, value] : r.headers) {
      // Framing and transfer headers are the HTTP client's own.
      if (name == "Host" || name == "Content-Length" || name == "Accept-Encoding") continue;
      out.push_back(name + ": " + value);
    }
    return out;
  };
  EXPECT_EQ(ours(reqs[0]),
            (std::vector<std::string>{"Content-Type: application/json; charset=utf-8",
                                      "Accept: application/json, text/event-stream",
                                      "Mcp-Session-Id: configured", "X-Api-Key: k"}));
  EXPECT_EQ(ours(reqs[1]),
            (std::vector<std::string>{"Content-Type: application/json; charset=utf-8",
                                      "Accept: application/json, text/event-stream",
                                      "Mcp-Session-Id: real", "X-Api-Key: k"}));
  // Object keys in the body come out sorted (capabilities, clientInfo, protocolVersion), so a
  // change in serialisation order breaks this exact match.
  EXPECT_EQ(
      reqs[0].body,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tarnwick","version":"dev"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(reqs[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
}

// Only HTTP_PROXY and NO_PROXY steer the client. ALL_PROXY in either case points at a second proxy
// that must stay unused, and NO_PROXY set after start takes effect on the very next request.
TEST_F(HttpTransport, ProxyComesFromTheProxyVariablesOnly) {
  ScriptedMCP server;
  testsupport::TestProxy proxy(testsupport::TestProxy::Protocol::kHttp, server.Port());
  testsupport::TestProxy other(testsupport::TestProxy::Protocol::kHttp, server.Port());
  env_.Set("HTTP_PROXY", proxy.URL("http"));
  // Proxy variables an HTTP library might read by itself, and that are no business of this
  // client.
  env_.Set("ALL_PROXY", other.URL("http"));
  env_.Set("all_proxy", other.URL("http"));
  Spec spec = server.spec();
  // Loopback always goes direct, so the endpoint is a name that does not resolve; the proxy
  // forwards to the scripted server whatever the target.
  spec.URL = "http://mcp.tarnwick.invalid:" + std::to_string(server.Port()) + "/mcp";
  auto client = StartClient(spec);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE((*client)->listTools(base::Context::Background()));

  env_.Set("NO_PROXY", "tarnwick.invalid");
  auto direct = (*client)->call(base::Context::Background(), "tools/list", json::object());
  // Bypassing the proxy sends the request to the unresolvable name, so it fails with the method in
  // the message.
  ASSERT_FALSE(direct);  // now direct, and the name does not resolve
  EXPECT_TRUE(direct.error().message().starts_with(R"(plugin "h": tools/list: )"))
      << direct.error().message();
  (*client)->close();

  std::string target = "POST http://mcp.tarnwick.invalid:" + std::to_string(server.Port()) + "/mcp";
  // Three POSTs went through the proxy in absolute form: initialize, the initialized notification
  // and the first tools/list; the NO_PROXY call never reached it.
  EXPECT_EQ(proxy.Targets(), (std::vector<std::string>{target, target, target}));
  EXPECT_TRUE(other.Targets().empty());
}

// Canonical form upper-cases the first letter and each letter after a hyphen and lower-cases the
// rest, as "X-API-KEY" becomes "X-Api-Key". A key holding a space comes back unchanged, an
// underscore is no word break, and an empty key stays empty.
TEST_F(HttpTransport, CanonicalHeaderKeys) {
  struct Case {
    std::string in, want;
  } cases[] = {{"content-type", "Content-Type"},
               {"X-API-KEY", "X-Api-Key"},
               {"accept", "Accept"},
               {"mcp-session-id", "Mcp-Session-Id"},
               {"a b", "a b"},
               {"x_y", "X_y"},
               {"", ""}};
  for (auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

// ---- server-everything in streamableHttp mode -------------------------------------------

int FreePort() {
  // Binding port 0 lets the kernel pick a free loopback port; getsockname reads the choice back
  // before the socket is closed for the server to take.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

/// server-everything listening on a free port, its process group killed at the end.
class EverythingHttp : public testutil::PluginTest {
 protected:
  // Starts the Node server in streamableHttp mode with PORT set. It then reads stderr under a
  // 30-second deadline until the listening line appears, and any failed or empty read ends the
  // test with what was seen so far.
  void SetUp() override {
    port_ = FreePort();
    cmd_.Path = "node";
    cmd_.Args = {testutil::kPackages + "/server-everything/dist/index.js", "streamableHttp"};
    std::vector<std::string> env = base::env::Environ();
    env.push_back("PORT=" + std::to_string(port_));
    cmd_.Env = env;
    cmd_.Stdout = proc::Stdio::kNull;
    cmd_.Stderr = proc::Stdio::kPipe;
    auto job = proc::StartTracked(cmd_);
    ASSERT_TRUE(job) << job.error().message();
    job_ = *job;
    std::string seen;
    char buf[4096];
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    while (seen.find("listening on port") == std::string::npos) {
      auto n = cmd_.Process->Read(ctx, proc::Stream::kStderr, buf, sizeof buf);
      ASSERT_TRUE(n && *n > 0) << "server-everything did not start: " << seen;
      // Output is gathered across reads because the listening line may arrive split.
      seen.append(buf, *n);
    }
    cancel();
  }
  void TearDown() override {
    // Only a started process is killed and reaped; SetUp may have failed before that.
    if (cmd_.Process) {
      proc::KillTracked(cmd_, job_);
      (void)cmd_.Process->Wait(base::Context::Background());
    }
  }
  Spec spec(std::string name = "e") const {
    Spec s;
    s.Name = std::move(name);
    s.Type = "http";
    s.URL = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
    return s;
  }
  /// One raw POST to the server, for what the client does not show.
  std::unique_ptr<platform::HttpResponse> Post(const std::string& body,
                                               const std::string& session) {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = spec().URL;
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    if (!session.empty()) req.headers.Set("Mcp-Session-Id", session);
    auto resp = http_->Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? std::move(*resp) : nullptr;
  }

  int port_ = 0;
  proc::Cmd cmd_;
  proc::Job job_;
  std::shared_ptr<platform::HttpClient> http_ = platform::NewHttpClient();
};

TEST_F(EverythingHttp, HandshakeAndAToolCallOverAnEventStream) {
  // Both contexts are plain backgrounds, so nothing here cancels or bounds the start.
  auto client = start(base::Context::Background(), base::Context::Background(), spec());
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->transport(), "http");
  auto tools = (*client)->listTools(base::Context::Background());
  ASSERT_TRUE(tools) << tools.error().message();
  std::shared_ptr<tool::Tool> echo;
  for (auto& t : *tools) {
    if (t->Name() == "mcp__e__echo") echo = t;
  }
  ASSERT_TRUE(echo);
  tool::Result r = echo->Execute(base::Context::Background(), R"({"message":"hi"})");
  EXPECT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Output, "Echo: hi");
  (*client)->close();
}

// Talks to the server directly. The session id must come only in a response header, exposed for
// CORS, and never in the body; a later call with it gets an event stream, while one without it is
// refused with 400.
TEST_F(EverythingHttp, TheSessionLivesInTheHeaderAlone) {
  auto init = Post(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tarnwick","version":"dev"},"protocolVersion":"2024-11-05"}})",
      "");
  ASSERT_TRUE(init);
  std::string session = init->Headers().Get("Mcp-Session-Id");
  EXPECT_FALSE(session.empty());
  EXPECT_TRUE(init->Headers().Get("Access-Control-Expose-Headers").starts_with("mcp-session-id,"))
      << init->Headers().Get("Access-Control-Expose-Headers");
  // Each ReadAll is capped at 1 MiB.
  auto body = init->ReadAll(1 << 20);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find(session), std::string::npos) << "the id also appears in the body";

  auto call = Post(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"arguments":{"message":"hi"},"name":"echo"}})",
      session);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Status(), 200);
  EXPECT_TRUE(call->Headers().Get("Content-Type").starts_with("text/event-stream"));
  (void)call->ReadAll(1 << 20);

  auto lost = Post(R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}})", "");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->Status(), 400);
  auto text = lost->ReadAll(1 << 20);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Bad Request: Server not initialized"), std::string::npos) << *text;
}

// A configured Accept header replaces the default one, so the server sees no event-stream type and
// refuses initialize with 406.
TEST_F(EverythingHttp, AConfiguredAcceptReplacesTheDefault) {
  Spec s = spec();
  s.Headers = {{"accept", "application/json"}};
  auto client = start(base::Context::Background(), base::Context::Background(), s);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().message().starts_with(R"(plugin "e": initialize: http 406: )"))
      << client.error().message();
}

}  // namespace
}  // namespace tarnwick::plugin
