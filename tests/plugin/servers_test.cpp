// The client against the real npm servers that scripts/install-deps pins in tests/mcp.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/json.h"
#include "plugin/client.h"
#include "plugin/host.h"
#include "plugin_test_util.h"
#include "tool/tool.h"

namespace tarnwick::plugin {
namespace {

using testutil::EverythingSpec;
using testutil::FilesystemSpec;

// Adds nothing to PluginTest, so each test gets its own cache folder and no proxy variables, and
// starts its own client or host.
class RealServers : public testutil::PluginTest {};

// Starts one everything server over standard input/output for each test and keeps its tools by
// full name, so tests look tools up without listing them again.
class EverythingStdio : public testutil::PluginTest {
 protected:
  void SetUp() override {
    // The background context for both lifetime and handshake means only close in TearDown ends the
    // child.
    auto c = start(base::Context::Background(), base::Context::Background(), EverythingSpec());
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
    auto tools = client_->listTools(base::Context::Background());
    ASSERT_TRUE(tools) << tools.error().message();
    // Keys are the prefixed names, e.g. "mcp__everything__echo", which is why Call adds the prefix
    // to the bare name.
    for (auto& t : *tools) tools_[t->Name()] = t;
  }
  void TearDown() override {
    // client_ stays null when an ASSERT in SetUp returned early, so close runs only for a started
    // client.
    if (client_) client_->close();
  }
  // An unknown bare name gives a Result with empty output and an error naming the tool, so a
  // renamed tool shows up as a failed expectation rather than a crash.
  tool::Result Call(const std::string& name, std::string_view args) {
    auto it = tools_.find("mcp__everything__" + name);
    if (it == tools_.end()) return {"", base::NewError("no tool " + name)};
    return it->second->Execute(base::Context::Background(), args);
  }

  std::shared_ptr<Client> client_;
  std::map<std::string, std::shared_ptr<tool::Tool>> tools_;
};

TEST_F(EverythingStdio, ListsThirteenToolsWithTheirReadOnlyFlags) {
  // The count and the four writers below are facts of the installed server's tool list, not
  // choices of the client.
  ASSERT_EQ(tools_.size(), 13u);
  std::set<std::string> writers;
  for (auto& [name, t] : tools_) {
    EXPECT_TRUE(name.starts_with("mcp__everything__")) << name;
    // Only tools whose ReadOnly is false are collected; substr drops the 17 characters of
    // "mcp__everything__" to leave the bare name.
    if (!t->ReadOnly()) writers.insert(name.substr(std::string("mcp__everything__").size()));
  }
  EXPECT_EQ(writers,
            (std::set<std::string>{"gzip-file-as-resource", "toggle-simulated-logging",
                                   "toggle-subscriber-updates", "simulate-research-query"}));
  EXPECT_TRUE(client_->hasPrompts());
  EXPECT_TRUE(client_->hasResources());
}

TEST_F(EverythingStdio, ToolCalls) {
  struct Case {
    std::string tool, args, want;
  } cases[] = {
      {"echo", R"({"message":"hi"})", "Echo: hi"},
      {"get-sum", R"({"a":2,"b":3})", "The sum of 2 and 3 is 5."},
      // The image item is dropped; the server accepts the {} sent for an empty text.
      {"get-tiny-image", "", "Here's the image you requested:The image above is the MCP logo."},
      {"get-tiny-image", "null", "Here's the image you requested:The image above is the MCP logo."},
  };
  for (const Case& c : cases) {
    tool::Result r = Call(c.tool, c.args);
    EXPECT_FALSE(r.Err) << c.tool << ": " << r.Err.message();
    EXPECT_EQ(r.Output, c.want) << c.tool << " " << c.args;
  }
}

TEST_F(EverythingStdio, InvalidArgumentsAreTheServersError) {
  // "{}" lacks both numbers get-sum needs, so the server rejects the call; its error text reaches
  // the caller behind "plugin tool reported error: ".
  tool::Result r = Call("get-sum", "{}");
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err.message().starts_with(
      "plugin tool reported error: MCP error -32602: Input validation error"))
      << r.Err.message();
}

TEST_F(EverythingStdio, PromptsAndResources) {
  auto ctx = base::Context::Background();
  auto prompts = client_->listPrompts(ctx);
  ASSERT_TRUE(prompts) << prompts.error().message();
  std::vector<std::string> raw;
  // Raw is the server's own prompt name, in the server's order; Name, checked below, carries the
  // prefix.
  for (auto& p : *prompts) raw.push_back(p.Raw);
  EXPECT_EQ(raw, (std::vector<std::string>{"simple-prompt", "args-prompt", "completable-prompt",
                                           "resource-prompt"}));
  auto args = std::find_if(prompts->begin(), prompts->end(),
                           [](const Prompt& p) { return p.Raw == "args-prompt"; });
  ASSERT_NE(args, prompts->end());
  EXPECT_EQ(args->Name, "mcp__everything__args-prompt");
  // Get fills the prompt's city argument, and the answer is the server's template with Paris put
  // in.
  auto text = args->Get(ctx, {{"city", "Paris"}});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "What's weather in Paris?");

  auto resources = client_->listResources(ctx);
  ASSERT_TRUE(resources) << resources.error().message();
  int docs = 0;
  // Every resource is tagged with the spec's name, "everything", not with the prefixed form.
  for (auto& r : *resources) {
    EXPECT_EQ(r.Server, "everything");
    if (r.URI.starts_with("demo://resource/static/document/") && r.URI.ends_with(".md")) ++docs;
  }
  // Only static documents ending in .md are counted; other resources the server lists do not
  // change this number.
  EXPECT_EQ(docs, 7);
  auto arch = client_->readResource(ctx, "demo://resource/static/document/architecture.md");
  ASSERT_TRUE(arch) << arch.error().message();
  EXPECT_TRUE(arch->starts_with("# Everything Server – Architecture")) << arch->substr(0, 80);

  const std::string blobURI = "demo://resource/dynamic/blob/1";
  // The generic call returns the untouched resources/read answer, so the test can learn the blob's
  // base64 length, which readResource reports instead of the bytes.
  auto raw1 = client_->call(ctx, "resources/read", nlohmann::json{{"uri", blobURI}});
  ASSERT_TRUE(raw1) << raw1.error().message();
  auto parsed = base::ParseJson(*raw1);
  ASSERT_TRUE(parsed);
  std::string blob = (*parsed)["contents"][0]["blob"].get<std::string>();
  ASSERT_FALSE(blob.empty());
  auto blobText = client_->readResource(ctx, blobURI);
  ASSERT_TRUE(blobText) << blobText.error().message();
  // For a blob the readable form is a placeholder with the URI, the MIME type and the length; a
  // 40-character blob would end in "— 40 base64 bytes omitted]".
  EXPECT_EQ(*blobText, "[binary resource " + blobURI + ", text/plain — " +
                           std::to_string(blob.size()) + " base64 bytes omitted]");
}

TEST_F(EverythingStdio, UnknownMethodIsAnRPCError) {
  // The message joins the plugin name, the JSON-RPC code and the server's own text.
  auto r = client_->call(base::Context::Background(), "no/such-method", nlohmann::json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "plugin \"everything\": rpc error -32601: Method not found");
}

TEST_F(RealServers, EverythingSeesTheSpecEnvironment) {
  Spec spec = EverythingSpec();
  // A variable set only in the spec must show up in get-env's output, so the child's environment
  // takes the spec's Env.
  spec.Env = {{"TW_MCP_PROBE", "42"}};
  auto c = start(base::Context::Background(), base::Context::Background(), spec);
  ASSERT_TRUE(c) << c.error().message();
  auto tools = (*c)->listTools(base::Context::Background());
  ASSERT_TRUE(tools);
  auto getEnv = std::find_if(tools->begin(), tools->end(),
                             [](auto& t) { return t->Name() == "mcp__everything__get-env"; });
  ASSERT_NE(getEnv, tools->end());
  tool::Result r = (*getEnv)->Execute(base::Context::Background(), "");
  (*c)->close();
  EXPECT_FALSE(r.Err) << r.Err.message();
  EXPECT_NE(r.Output.find("\"TW_MCP_PROBE\": \"42\""), std::string::npos) << r.Output;
}

TEST_F(RealServers, FilesystemServer) {
  // The server may only read below this folder; the file inside and /etc/hostname outside test
  // both sides.
  std::string dir = tmp_.mkdir("shared");
  std::string file = tmp_.write("shared/hello.txt", "hello\n");
  auto host = testutil::GenerousHost();
  auto tools = host->Add(base::Context::Background(), FilesystemSpec(dir));
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 14u);
  int readOnly = 0;
  std::shared_ptr<tool::Tool> read;
  for (auto& t : *tools) {
    // Through the host the name "my server" becomes this prefix, unlike the plain
    // mcp__everything__ that start gives above.
    EXPECT_TRUE(t->Name().starts_with("mcp__my_server_809ef0__")) << t->Name();
    // A bool adds 0 or 1, so this counts the read-only tools: 10 of the 14.
    readOnly += t->ReadOnly();
    if (t->Name() == "mcp__my_server_809ef0__read_text_file") read = t;
  }
  EXPECT_EQ(readOnly, 10);
  ASSERT_TRUE(read);
  // The server gives back the file's text unchanged, trailing newline included.
  tool::Result hello = read->Execute(base::Context::Background(), R"({"path":")" + file + "\"}");
  EXPECT_FALSE(hello.Err) << hello.Err.message();
  EXPECT_EQ(hello.Output, "hello\n");
  // The server's refusal, which names the allowed folder, is passed through behind the plugin-tool
  // prefix.
  tool::Result outside = read->Execute(base::Context::Background(), R"({"path":"/etc/hostname"})");
  ASSERT_TRUE(outside.Err);
  EXPECT_EQ(outside.Err.message(),
            "plugin tool reported error: Access denied - path outside allowed directories: "
            "/etc/hostname not in " +
                dir);

  // The registry plays the program's tool list: Remove on the host returns the prefix, and
  // RemovePrefix drops exactly the 14 tools added under it.
  auto registry = tool::NewRegistry();
  for (auto& t : *tools) registry->Add(t);
  // Remove takes the spec's name, not the prefix.
  auto [prefix, removed] = host->Remove("my server");
  EXPECT_TRUE(removed);
  EXPECT_EQ(prefix, "mcp__my_server_809ef0__");
  EXPECT_EQ(registry->RemovePrefix(prefix), 14);
  host->Close();
}

}  // namespace
}  // namespace tarnwick::plugin
