// The client's own rules: exposed names, transport words, the JSON-RPC records, the
// handshake's capabilities, and how results, prompts and resources read.
#include "plugin/client.h"

#include <gtest/gtest.h>

#include "plugin/rpc.h"
#include "plugin_test_util.h"
#include "scripted_mcp.h"
#include "support/log_capture.h"

namespace tarnwick::plugin {
namespace {

using nlohmann::json;
using testutil::ScriptedMCP;

// The table pins normalizeName: a name made only of letters, digits, '-' and '_', with no
// underscore at either end, passes unchanged and keeps its case. Any other name has each other
// character turned into '_' and its outer underscores trimmed. An empty result becomes "unnamed",
// and '_' plus shortNameHash of the original text is appended. So "__x__" becomes "x_" plus the
// hash of "__x__", and "é" becomes "unnamed_" plus its hash.
TEST(Names, Normalize) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"files", "files"},
      {"Files", "Files"},
      {"my server", "my_server_809ef0"},
      {"", "unnamed_811c9d"},
      {"a-b_c9", "a-b_c9"},
      {"__x__", "x_" + shortNameHash("__x__")},
      {"a.b/c", "a_b_c_" + shortNameHash("a.b/c")},
      {"***", "unnamed_" + shortNameHash("***")},
      {"é", "unnamed_" + shortNameHash("é")},
  };
  for (auto& c : cases) EXPECT_EQ(normalizeName(c.in), c.want) << c.in;
  // shortNameHash gives six lowercase hex digits, the leading ones of the 32-bit hash written out
  // in the comments, so the empty name's suffix is "811c9d".
  EXPECT_EQ(shortNameHash(""), "811c9d");   // FNV-1a offset basis 811c9dc5
  EXPECT_EQ(shortNameHash("a"), "e40c29");  // e40c292c
  // ToolPrefix wraps the normalized server name as "mcp__<name>__". toolName appends the
  // normalized tool name, and each part carries its own hash suffix only when normalizing changed
  // it.
  EXPECT_EQ(ToolPrefix("my server"), "mcp__my_server_809ef0__");
  EXPECT_EQ(toolName("my server", "read file"),
            "mcp__my_server_809ef0__read_file_" + shortNameHash("read file"));
  // An empty tool name takes the suffix of the empty string, while "codegraph" needs none.
  EXPECT_EQ(toolName("codegraph", ""), "mcp__codegraph__unnamed_811c9d");
}

// transportWord trims and lowercases Type and reads an empty one as "stdio". newTransport accepts
// both spellings of streamable HTTP as well as "http". It names the plugin in the sse refusal, and
// for an unknown word it quotes the untrimmed type, as " Web " shows.
TEST(Names, TransportWords) {
  struct Case {
    std::string type, word, error;
  } cases[] = {
      {"", "stdio", ""},
      {" HTTP ", "http", ""},
      {"streamable-http", "streamable-http", ""},
      {"Streamable_HTTP", "streamable_http", ""},
      {"SSE", "sse",
       R"(plugin "s": legacy sse transport not yet supported — use type="http" (Streamable HTTP))"},
      {"sse ", "sse",
       R"(plugin "s": legacy sse transport not yet supported — use type="http" (Streamable HTTP))"},
      {"websocket", "websocket", R"(unknown transport type "websocket" (want stdio|http|sse))"},
      {" Web ", "web", R"(unknown transport type " Web " (want stdio|http|sse))"},
  };
  for (auto& c : cases) {
    Spec s;
    s.Name = "s";
    s.Type = c.type;
    // Every case sets a URL so that the http words get past the required-url check pinned in
    // RequiredFields.
    s.URL = "http://127.0.0.1:1/mcp";
    EXPECT_EQ(transportWord(s), c.word) << c.type;
    if (c.word == "stdio") continue;  // would start a process
    auto t = newTransport(base::Context::Background(), s);
    if (c.error.empty()) {
      EXPECT_TRUE(t) << c.type << ": " << t.error().message();
      // Transports that were made are closed so that no case leaves one open.
      if (t) (*t)->close();
    } else {
      ASSERT_FALSE(t) << c.type;
      EXPECT_EQ(t.error().message(), c.error);
    }
  }
}

// Which field is required follows the transport word. The command is checked after trimming, so "
// " counts as missing, and a stdio spec is refused even when a URL is set; the message begins with
// the word.
TEST(Names, RequiredFields) {
  struct Case {
    std::string type, command, url, error;
  } cases[] = {
      {"http", "", "", R"(http plugin "s": url is required)"},
      {"", "  ", "", R"(stdio plugin "s": command is required)"},
      {"stdio", "", "http://unused", R"(stdio plugin "s": command is required)"},
  };
  for (auto& c : cases) {
    Spec s;
    s.Name = "s";
    s.Type = c.type;
    s.Command = c.command;
    s.URL = c.url;
    auto t = newTransport(base::Context::Background(), s);
    ASSERT_FALSE(t) << c.error;
    EXPECT_EQ(t.error().message(), c.error);
  }
}

TEST(RPC, EncodeAndDecode) {
  EXPECT_EQ(encodeRequest(3, "tools/list", json::object()),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}})");
  EXPECT_EQ(encodeRequest(0, "n", json{{"b", 1}, {"a", "<&>"}}),
            R"({"jsonrpc":"2.0","method":"n","params":{"a":"\u003c\u0026\u003e","b":1}})");

  // ok tells whether decodeResponse succeeds. result is the result member's text as received, with
  // spacing and key order kept; it is "null" for an explicit null and empty when the member is
  // absent.
  struct Case {
    std::string text;
    bool ok;
    int64_t id;
    std::string result, error;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"b": [1, 2],"a":1}})", true, 7,
       R"({"b": [1, 2],"a":1})", ""},
      {R"({"id":1,"result":null})", true, 1, "null", ""},
      {R"({"id":1})", true, 1, "", ""},
      {R"({"id":null,"result":1})", true, 0, "1", ""},
      {R"({"ID":4,"Result":"x"})", true, 4, R"("x")", ""},
      {R"({"id":2,"error":{"code":-32601,"message":"Method not found","data":{}}})", true, 2, "",
       "rpc error -32601: Method not found"},
      {R"({"id":"1","result":1})", false, 0, "", ""},
      {R"({"id":1.5,"result":1})", false, 0, "", ""},
      {R"({"id":1,"error":{"code":"x"}})", false, 0, "", ""},
      {R"([{"id":1,"result":1}])", false, 0, "", ""},
      {"not json", false, 0, "", ""},
      {"", false, 0, "", ""},
  };
  // As the rows show, member names match in any case and a null id reads as 0. An error object
  // still decodes, with error set to "rpc error <code>: <message>". String or fractional ids, a
  // non-numeric code, a batch array, non-JSON and empty text all fail.
  for (auto& c : cases) {
    auto r = decodeResponse(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // Fields are checked only for decodes that succeeded.
    if (!r) continue;
    EXPECT_EQ(r->id, c.id) << c.text;
    EXPECT_EQ(r->result, c.result) << c.text;
    EXPECT_EQ(r->error.message(), c.error) << c.text;
  }
  // decodeIncoming yields an empty inner value for a request sent by the server, here one with a
  // string id and a method.
  auto server = decodeIncoming(R"({"jsonrpc":"2.0","id":"roots-1","method":"roots/list"})");
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->has_value());
  // An empty method does not make a message a request: with a result present, it decodes as a
  // response.
  auto response = decodeIncoming(R"({"jsonrpc":"2.0","id":1,"method":"","result":{}})");
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->has_value());
}

// parseToolResult concatenates, with no separator, the text of items whose type is "text" and
// skips other items. isError true keeps that text in Output and also sets the error "plugin tool
// reported error: <text>", so each row checks both.
TEST(ToolResults, Table) {
  struct Case {
    std::string raw, text, error;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}]})",
       "ab", ""},
      {R"({"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}],"isError":true})",
       "ab", "plugin tool reported error: ab"},
      {R"({"content":[],"structuredContent":{"x":1}})", "", ""},
      {R"({"content":[{"type":"resource","resource":{"text":"hidden"}}]})", "", ""},
      {"null", "", ""},
      {"", "", "decode tool result: unexpected end of JSON input"},
      {R"({"content":"text"})", "",
       "decode tool result: json: cannot unmarshal string into field content of type array"},
      // Escapes decoded as the record reader decodes them; null items and flags pass.
      {R"({"content":[null,{"type":"text","text":"a\nb\u003c\ud800\u00e9"}],"isError":null})",
       "a\nb<\xEF\xBF\xBD\xC3\xA9", ""},
      {R"({"Content":[{"TYPE":"text","Text":"x"}],"isError":false})", "x", ""},
      {R"({"content":[{"type":"te\u0078t","text":"y"},{"type":null,"text":"z"}]})", "y", ""},
      {R"(  {"content":[{"type":"text","text":"a"}]} )", "a", ""},
      {R"({"content":[{"type":"text","text":"a"}]})"
       "\n{}",
       "",
       "decode tool result: invalid JSON: parse error at line 2, column 1: syntax error while "
       "parsing value - unexpected '{'; expected end of input"},
      {R"({"content":[1]})", "", "decode tool result: json: cannot unmarshal number into content"},
      {R"({"content":[{"type":"text","text":7}]})", "",
       R"(decode tool result: json: cannot unmarshal number into field "text" of type string)"},
      {R"({"content":[{"type":"image","text":7}]})", "",
       R"(decode tool result: json: cannot unmarshal number into field "text" of type string)"},
      {R"({"content":[{"type":"text","text":"a"}],"isError":"yes"})", "",
       R"(decode tool result: json: cannot unmarshal string into field "isError" of type bool)"},
  };
  // Per the rows, member names and escaped values match in any case, and structuredContent and
  // resource items add nothing. "null" is an empty success, and surrounding spaces are allowed but
  // a second JSON value is not. A lone surrogate escape becomes U+FFFD. A wrongly typed field
  // fails even inside an item that would be skipped, and every failure leaves Output empty.
  for (auto& c : cases) {
    tool::Result r = parseToolResult(c.raw);
    EXPECT_EQ(r.Output, c.text) << c.raw;
    EXPECT_EQ(r.Err.message(), c.error) << c.raw;
  }
}

class ClientOverHTTP : public testutil::PluginTest {
 protected:
  std::shared_ptr<Client> Connect(const ScriptedMCP& server, Spec spec) {
    auto c = StartClient(spec);
    EXPECT_TRUE(c) << c.error().message();
    // When the client does not start, this records a non-fatal failure and returns nullptr, so
    // callers still ASSERT on the pointer.
    return c ? *c : nullptr;
  }
  base::Context bg = base::Context::Background();
};

// A capability counts as offered when its key is present, whatever its value, so null and false
// both turn it on. Capabilities that are not an object turn both off and log exactly one warning.
TEST_F(ClientOverHTTP, Capabilities) {
  struct Case {
    json caps;
    bool prompts, resources, warned;
  } cases[] = {
      {json::object(), false, false, false},
      {{{"prompts", nullptr}}, true, false, false},
      {{{"prompts", false}, {"resources", {{"subscribe", true}}}}, true, true, false},
      {"not an object", false, false, true},
  };
  for (auto& c : cases) {
    // The capture is made per case, before the server starts, so each case counts only its own
    // records.
    testsupport::LogCapture logs;
    ScriptedMCP server(ScriptedMCP::Results({{"initialize", {{"capabilities", c.caps}}}}));
    auto client = Connect(server, server.spec());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->hasPrompts(), c.prompts) << c.caps.dump();
    EXPECT_EQ(client->hasResources(), c.resources) << c.caps.dump();
    auto records = logs.Records();
    ASSERT_EQ(records.size(), c.warned ? 1u : 0u) << c.caps.dump();
    if (c.warned) {
      EXPECT_EQ(records[0].level, base::log::Level::kWarn);
      EXPECT_EQ(records[0].message, "plugin: parse initialize capabilities");
      // "h" is the name server.spec() gives when none is passed, as the DecodeFailures prefixes
      // also show.
      EXPECT_EQ(testsupport::LogCapture::FieldOf(records[0], "server"), "h");
      EXPECT_TRUE(testsupport::LogCapture::FieldOf(records[0], "err"));
    }
    client->close();
  }
}

// StripRawPrefix is removed from raw names before they are normalized. So "codegraph_search" and
// "search" expose the same name, and "codegraph_" strips to an empty name. A tool is read-only
// when ReadOnlyToolNames maps its raw name to true or its readOnlyHint is true. A missing schema
// becomes {"type":"object"}, and a required list comes out sorted.
TEST_F(ClientOverHTTP, StripRawPrefixAndReadOnlyNames) {
  json tools =
      json::array({{{"name", "codegraph_search"},
                    {"inputSchema", {{"type", "object"}, {"required", {"b", "a"}}}}},
                   {{"name", "search"}},
                   {{"name", "codegraph_"}},
                   {{"name", "codegraph_files"}, {"annotations", {{"readOnlyHint", true}}}}});
  ScriptedMCP server(ScriptedMCP::Results({{"tools/list", {{"tools", tools}}}}));
  Spec spec = server.spec("codegraph");
  spec.StripRawPrefix = "codegraph_";
  spec.ReadOnlyToolNames = {{"codegraph_search", true}, {"search", false}};
  auto client = Connect(server, spec);
  ASSERT_TRUE(client);
  auto list = client->listTools(bg);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::tuple<std::string, std::string, bool, std::string>> got;
  for (auto& t : *list) {
    auto* remote = dynamic_cast<RemoteTool*>(t.get());
    ASSERT_TRUE(remote);
    got.emplace_back(t->Name(), remote->rawName(), t->ReadOnly(), t->Schema());
  }
  // Sorted by exposed name; the two "search" tools keep the server's order.
  EXPECT_EQ(got,
            (std::vector<std::tuple<std::string, std::string, bool, std::string>>{
                {"mcp__codegraph__files", "codegraph_files", true, R"({"type":"object"})"},
                {"mcp__codegraph__search", "codegraph_search", true,
                 R"({"required":["a","b"],"type":"object"})"},
                {"mcp__codegraph__search", "search", false, R"({"type":"object"})"},
                {"mcp__codegraph__unnamed_811c9d", "codegraph_", false, R"({"type":"object"})"}}));
  // ToolInfo keeps raw names, sorted.
  std::vector<std::string> raw;
  // tools() reports ToolInfo by raw name, sorted by that name rather than by exposed name.
  for (auto& info : client->tools()) raw.push_back(info.Name);
  EXPECT_EQ(raw, (std::vector<std::string>{"codegraph_", "codegraph_files", "codegraph_search",
                                           "search"}));
  // Calls use the raw name.
  EXPECT_FALSE((*list)[1]->Execute(bg, R"({"q":"x"})").Err);
  client->close();
  auto reqs = server.Requests();
  // initialize and tools/list took ids 1 and 2, so the call is 3. Its arguments go out as a parsed
  // object, not as the string passed to Execute.
  EXPECT_EQ(
      reqs.back().body,
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"q":"x"},"name":"codegraph_search"}})");
}

// Get joins the text of "text" messages with a blank line and drops empty texts and other content,
// which gives "one\n\nthree". readResource joins one piece per content item with a blank line. A
// blob is replaced by a note of its URI, MIME type and base64 length (16 characters here). An item
// with neither text nor blob adds an empty piece, hence the trailing blank line.
TEST_F(ClientOverHTTP, PromptsAndResourcesRead) {
  json messages =
      json::array({{{"role", "user"}, {"content", {{"type", "text"}, {"text", "one"}}}},
                   {{"role", "assistant"}, {"content", {{"type", "text"}, {"text", ""}}}},
                   {{"role", "user"}, {"content", {{"type", "image"}, {"data", "x"}}}},
                   {{"role", "user"}, {"content", {{"type", "text"}, {"text", "three"}}}}});
  json contents =
      json::array({{{"uri", "r://a"}, {"text", "x"}},
                   {{"uri", "r://b"}, {"mimeType", "image/png"}, {"blob", "QUJDREVGR0hJSktM"}},
                   {{"uri", "r://c"}}});
  ScriptedMCP server(ScriptedMCP::Results(
      {{"prompts/list",
        {{"prompts",
          json::array({{{"name", "my prompt"},
                        {"arguments", json::array({{{"name", "a"}, {"required", true}}})}}})}}},
       {"prompts/get", {{"messages", messages}}},
       {"resources/list",
        {{"resources",
          json::array({{{"uri", "r://a"}, {"name", "A"}, {"mimeType", "text/plain"}}})}}},
       {"resources/read", {{"contents", contents}}}}));
  Spec spec = server.spec("srv");
  spec.StripRawPrefix = "my";  // tools only
  auto client = Connect(server, spec);
  ASSERT_TRUE(client);
  auto prompts = client->listPrompts(bg);
  ASSERT_TRUE(prompts) << prompts.error().message();
  ASSERT_EQ(prompts->size(), 1u);
  // Prompt names are normalized like tool names, with the server part first and a hash suffix
  // because of the space.
  EXPECT_EQ((*prompts)[0].Name, "mcp__srv__my_prompt_" + shortNameHash("my prompt"));
  EXPECT_EQ((*prompts)[0].Raw, "my prompt");
  ASSERT_EQ((*prompts)[0].Args.size(), 1u);
  EXPECT_TRUE((*prompts)[0].Args[0].Required);

  // Without arguments, the prompts/get params carry only the name; with them, an arguments object
  // is added, as checked at the end.
  auto text = (*prompts)[0].Get(bg, {});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "one\n\nthree");
  ASSERT_TRUE((*prompts)[0].Get(bg, {{"a", "1"}}));
  auto resources = client->listResources(bg);
  ASSERT_TRUE(resources);
  ASSERT_EQ(resources->size(), 1u);
  // Server holds the spec name of the server that listed the resource.
  EXPECT_EQ((*resources)[0].Server, "srv");
  EXPECT_EQ((*resources)[0].MimeType, "text/plain");
  auto body = client->readResource(bg, "r://a");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "x\n\n[binary resource r://b, image/png — 16 base64 bytes omitted]\n\n");
  client->close();

  std::vector<std::string> gets;
  for (auto& r : server.Requests()) {
    // Only prompts/get bodies are kept, and their params are dumped again so that key order is
    // fixed.
    if (r.body.find("prompts/get") != std::string::npos)
      gets.push_back(json::parse(r.body)["params"].dump());
  }
  EXPECT_EQ(gets, (std::vector<std::string>{R"({"name":"my prompt"})",
                                            R"({"arguments":{"a":"1"},"name":"my prompt"})"}));
}

// Each result below has the wrong shape for its method: a string for the tool list, a number as a
// prompt, flat message content, a numeric uri and a bare string to read. Each failure names the
// plugin and the method.
TEST_F(ClientOverHTTP, DecodeFailures) {
  ScriptedMCP server(ScriptedMCP::Results({{"tools/list", {{"tools", "none"}}},
                                           {"prompts/list", {{"prompts", {1}}}},
                                           {"prompts/get", {{"messages", {{{"content", "flat"}}}}}},
                                           {"resources/list", {{"resources", {{{"uri", 5}}}}}},
                                           {"resources/read", "text"}}));
  auto client = Connect(server, server.spec());
  ASSERT_TRUE(client);
  struct Case {
    std::string got, prefix;
  } cases[] = {
      {client->listTools(bg).error().message(), R"(plugin "h": decode tools/list: )"},
      {client->listPrompts(bg).error().message(), R"(plugin "h": decode prompts/list: )"},
      {client->getPrompt(bg, "p", {}).error().message(), R"(plugin "h": decode prompts/get: )"},
      {client->listResources(bg).error().message(), R"(plugin "h": decode resources/list: )"},
      {client->readResource(bg, "u").error().message(), R"(plugin "h": decode resources/read: )"},
  };
  // Only the prefix is checked, since the rest is the decoder's own message.
  for (auto& c : cases) EXPECT_TRUE(c.got.starts_with(c.prefix)) << c.got;
  client->close();
}

}  // namespace
}  // namespace tarnwick::plugin
