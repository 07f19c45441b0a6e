// OpenAIConstruction checks, reasoning modes and efforts, vendor hosts and the request body.
#include "provider/openai/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "netclient/netclient.h"
#include "provider/openai/openai.h"
#include "provider/provider.h"

namespace tarnwick::provider::openai {
namespace {

using ::testing::HasSubstr;

// Reduces a ReasoningMode to its family plus its effort, or to the error message. zelk is checked
// before miniMax, so a mode with both flags shows as zelk.
std::string describe(const std::expected<ReasoningMode, base::Error>& m) {
  if (!m) return "error:" + m.error().message();
  std::string out = m->zelk ? "zelk" : m->miniMax ? "minimax" : "plain";
  return out + " effort=" + m->effort;
}

struct ModeCase {
  const char* protocol;
  const char* url;
  const char* model;
  const char* effort;
  const char* want;
};

// Effort is trimmed and lower-cased. In plain mode "max" becomes "high", "auto" means no effort,
// and anything outside low, medium or high is an error. A zelk host uses zelk mode only for listed
// thinking models, given after trimming and lower-casing. It defaults to "high", maps off and auto
// to "high", and accepts only high or max.
TEST(OpenAIReasoning, ModeAndEffortByHostModelAndProtocol) {
  const char* kZelk = "https://api.korvath.ai/largemodel/zelk/api/v3";
  const char* kOther = "https://api.example.com/v1";
  const char* kMiniMax = "https://api.minimax.io/v1";
  // miniMax hosts accept only adaptive or disabled, and auto clears the effort. Protocol "zelk"
  // forces zelk mode for any host, and "none" forces plain mode with no effort whatever was asked.
  // "OpenAI" gives plain handling on a miniMax host, while an unknown protocol is ignored.
  const std::vector<ModeCase> cases = {
      {"", kOther, "gpt", "", "plain effort="},
      {"", kOther, "gpt", " MAX ", "plain effort=high"},
      {"", kOther, "gpt", " Auto ", "plain effort="},
      {"", kOther, "gpt", "Medium", "plain effort=medium"},
      {"", kOther, "gpt", "xhigh",
       "error:openai: provider \"p\": effort must be low, medium, or high"},
      {"", kOther, "gpt", "off",
       "error:openai: provider \"p\": effort must be low, medium, or high"},
      {"", kZelk, "Qwen/Qwen3.5-27B ", "", "zelk effort=high"},
      {"", kZelk, "qwen/qwen3.5-27b", "off", "zelk effort=high"},
      {"", kZelk, "qwen/qwen3.5-27b", "auto", "zelk effort=high"},
      {"", kZelk, "qwen/qwen3.5-27b", "max", "zelk effort=max"},
      {"", kZelk, "z.ai/glm-5.1", "high", "zelk effort=high"},
      {"", kZelk, "qwen/qwen3.5-27b", "low",
       "error:openai: provider \"p\" uses Zelk thinking; effort must be high or max"},
      {"", "https://eu.api.korvath.ai:8443/v3", "openai/gpt-oss-120b", "", "zelk effort=high"},
      {"", kZelk, "korvath/korvath-lan-8b", "low", "plain effort=low"},
      {"", kOther, "qwen/qwen3.5-27b", "", "plain effort="},
      {"zelk", kOther, "anything", "", "zelk effort=high"},
      {" NONE ", kZelk, "qwen/qwen3.5-27b", "xhigh", "plain effort="},
      {"none", kMiniMax, "MiniMax-M2", "bogus", "plain effort="},
      {"", kMiniMax, "MiniMax-M2", "AUTO", "minimax effort="},
      {"", kMiniMax, "MiniMax-M2", "disabled", "minimax effort=disabled"},
      {"", kMiniMax, "MiniMax-M2", "high",
       "error:openai: provider \"p\" uses MiniMax thinking; effort must be adaptive or disabled"},
      {"OpenAI", kMiniMax, "MiniMax-M2", "max", "plain effort=high"},
      {"bogus", kMiniMax, "MiniMax-M2", "adaptive", "minimax effort=adaptive"},
      {"", "https://minimax.io/v1", "MiniMax-M2", "", "plain effort="},
      {"", "https://API.MiniMaxi.com/v1", "MiniMax-M2", "", "minimax effort="},
  };
  for (const ModeCase& tc : cases) {
    SCOPED_TRACE(std::string(tc.protocol) + " " + tc.url + " " + tc.model + " " + tc.effort);
    EXPECT_EQ(describe(settleReasoning("p", tc.url, tc.model, tc.effort, tc.protocol)), tc.want);
  }
}

// A URL matches when its host is a listed host or any subdomain of the vendor domain, ignoring
// case and port. The bare domain, look-alike names, a URL without a scheme, an unparsable URL and
// an empty string do not match.
TEST(VendorHosts, HostTest) {
  const std::vector<std::string> hosts = {"api.vendor.io"};
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"https://api.vendor.io/v1", true},
      {"https://API.Vendor.IO:8443", true},
      {"https://eu.vendor.io", true},
      {"https://vendor.io", false},
      {"https://notvendor.io", false},
      {"https://vendor.io.evil.com", false},
      {"api.vendor.io/v1", false},
      {"http://[::1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchesVendorHost(c.url, "vendor.io", hosts), c.want) << c.url;
  }
  EXPECT_TRUE(IsZelk("https://api.korvath.ai/v3"));
  EXPECT_TRUE(IsZelk("https://x.api.korvath.ai"));
  EXPECT_FALSE(IsZelk("https://korvath.ai"));
  EXPECT_TRUE(IsMiniMax("https://api.minimax.io"));
  EXPECT_FALSE(IsMiniMax("https://minimax.io"));
}

// Each listed model is lower case and contains "/". IsZelkThinkingModel trims and lower-cases its
// input before comparing, and a shorter name that is only a prefix of a listed one does not match.
TEST(VendorHosts, ThinkingModelsAreLowerCaseAndComplete) {
  const auto& models = ZelkThinkingModels();
  EXPECT_EQ(models.size(), 18u);
  for (const std::string& m : models) {
    EXPECT_EQ(m, base::AsciiLower(m));
    EXPECT_NE(m.find('/'), std::string::npos) << m;
  }
  EXPECT_TRUE(IsZelkThinkingModel(" MiniMax/MiniMax-M2.7\t"));
  EXPECT_FALSE(IsZelkThinkingModel("minimax/minimax-m2"));
}

// A user question, then an assistant turn with reasoning and two tool calls, the second with empty
// arguments. Next come both tool results, and last a final assistant answer that also has
// reasoning.
Request transcript() {
  Request req;
  req.Messages = {
      Message{.Role = "user", .Content = "q"},
      Message{.Role = "assistant",
              .Content = "",
              .ReasoningContent = "because",
              .ToolCalls = {{"c1", "ls", "{}"}, {"c2", "cat", ""}}},
      Message{.Role = "tool", .Content = "r1", .ToolCallID = "c1", .Name = "ls"},
      Message{.Role = "tool", .Content = "r2", .ToolCallID = "c2", .Name = "cat"},
      Message{.Role = "assistant", .Content = "done", .ReasoningContent = "r2"},
  };
  return req;
}

// In zelk mode, reasoning_content is sent only on the assistant message that carries tool calls;
// the final "done" answer goes without it. Empty content beside tool calls becomes null, every
// call is written with "index":0, empty arguments are left out, and the body ends with a newline.
// Plain mode sends no reasoning_content at all.
TEST(OpenAIRequestBody, GatewayEchoesReasoningOnlyBesideToolCalls) {
  auto body = encodeChatRequest("m", ReasoningMode{.zelk = true, .effort = "high"}, transcript());
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body,
            R"({"model":"m","messages":[{"role":"user","content":"q"},)"
            R"({"role":"assistant","content":null,"reasoning_content":"because","tool_calls":[)"
            R"({"index":0,"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}},)"
            R"({"index":0,"id":"c2","type":"function","function":{"name":"cat"}}]},)"
            R"({"role":"tool","content":"r1","tool_call_id":"c1","name":"ls"},)"
            R"({"role":"tool","content":"r2","tool_call_id":"c2","name":"cat"},)"
            R"({"role":"assistant","content":"done"}],)"
            R"("stream":true,"stream_options":{"include_usage":true},)"
            R"("reasoning_effort":"high","thinking":{"type":"enabled"}})"
            "\n");
  auto plain = encodeChatRequest("m", ReasoningMode{}, transcript());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("reasoning_content"), std::string::npos);
}

// Assistant tool calls with no text send null content, while text beside calls is kept. A part
// list becomes an array in which the image's empty second field is left out. A user message with
// no content sends null.
TEST(OpenAIRequestBody, ContentForms) {
  Request req;
  req.Messages = {
      Message{.Role = "assistant", .ToolCalls = {{"c", "x", "{}"}}},
      Message{.Role = "tool", .Content = "ok", .ToolCallID = "c"},
      Message{.Role = "assistant", .Content = "let me see", .ToolCalls = {{"d", "x", "{}"}}},
      Message{.Role = "tool", .Content = "ok", .ToolCallID = "d"},
      Message{.Role = "user",
              .Content = std::vector<ContentPart>{{"text", "look", {}},
                                                  {"image_url", "",
                                                   ImageURL{"data:image/png;base64,AA", ""}}}},
      Message{.Role = "user"},
  };
  auto body = encodeChatRequest("m", ReasoningMode{}, req);
  ASSERT_TRUE(body);
  EXPECT_THAT(*body, HasSubstr(R"({"role":"assistant","content":null,"tool_calls":)"));
  EXPECT_THAT(*body, HasSubstr(R"({"role":"assistant","content":"let me see","tool_calls":)"));
  EXPECT_THAT(
      *body, HasSubstr(R"({"role":"user","content":[{"type":"text","text":"look"},)"
                       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]})"));
  EXPECT_THAT(*body, HasSubstr(R"({"role":"user","content":null}])"));
}

// The tail order is stream_options, temperature, max_tokens, reasoning_effort, thinking.
// Temperature and max_tokens appear only when non-zero, and a tiny temperature keeps its exponent
// form. miniMax mode sends no reasoning_effort: thinking is "adaptive" with no effort and
// "disabled" when asked.
TEST(OpenAIRequestBody, TailByMode) {
  struct Case {
    ReasoningMode mode;
    double temperature;
    int64_t maxTokens;
    const char* tail;
  } cases[] = {
      {{}, 0, 0, R"("stream_options":{"include_usage":true}})"},
      {{.effort = "low"},
       0.7,
       512,
       R"("stream_options":{"include_usage":true},"temperature":0.7,"max_tokens":512,"reasoning_effort":"low"})"},
      {{.zelk = true, .effort = "max"},
       1e-7,
       0,
       R"("temperature":1e-7,"reasoning_effort":"max","thinking":{"type":"enabled"}})"},
      {{.miniMax = true},
       0,
       0,
       R"("stream_options":{"include_usage":true},"thinking":{"type":"adaptive"}})"},
      {{.miniMax = true, .effort = "disabled"},
       0,
       0,
       R"("stream_options":{"include_usage":true},"thinking":{"type":"disabled"}})"},
  };
  for (const Case& c : cases) {
    Request req;
    req.Messages = {Message{.Role = "user", .Content = "hi"}};
    req.Temperature = c.temperature;
    req.MaxTokens = c.maxTokens;
    auto body = encodeChatRequest("m", c.mode, req);
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->ends_with(std::string(c.tail) + "\n")) << *body;
  }
}

TEST(OpenAIRequestBody, ToolSchemas) {
  Request req;
  req.Tools = {{"b", "Second <tool>", "{ \"z\" : [1, 2],\n \"a\":\"<x> & y\" }"}, {"a", "", ""}};
  auto body = encodeChatRequest("m", ReasoningMode{}, req);
  ASSERT_TRUE(body);
  EXPECT_THAT(
      *body,
      HasSubstr(
          R"("tools":[)"
          R"({"type":"function","function":{"name":"b","description":"Second \u003ctool\u003e",)"
          R"("parameters":{"z":[1,2],"a":"\u003cx\u003e \u0026 y"}}},)"
          R"({"type":"function","function":{"name":"a","description":"","parameters":null}}],)"));
  req.Tools = {{"t", "", "{nope"}};
  body = encodeChatRequest("m", ReasoningMode{}, req);
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().message(),
              HasSubstr("json: error calling MarshalJSON for type json.RawMessage: "));
}

// The registry is reset before Register and again after each test, so registrations never carry
// from one test to another.
class OpenAIConstruction : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRegistryForTest();
    Register();
  }
  void TearDown() override { ResetRegistryForTest(); }
};

// When Name is unset, the effort error names the provider "openai" while the missing-model error
// shows an empty name. A custom proxy with port 0 fails under the "network:" prefix.
TEST_F(OpenAIConstruction, Errors) {
  struct Case {
    Config cfg;
    const char* want;
  };
  netclient::ProxySpec badProxy{.Mode = "custom", .Server = "proxy.local", .Port = 0};
  const std::vector<Case> cases = {
      {Config{.Name = "acme", .Model = "m"}, "openai: base_url is required for provider \"acme\""},
      {Config{.BaseURL = "http://h"}, "openai: model is required for provider \"\""},
      {Config{.BaseURL = "http://h", .Model = "m", .Extra = {{"effort", std::string("xhigh")}}},
       "openai: provider \"openai\": effort must be low, medium, or high"},
      {Config{.Name = "acme",
              .BaseURL = "http://h",
              .Model = "m",
              .Extra = {{"proxy_spec", badProxy}}},
       "openai: network: network proxy port must be 1..65535"},
  };
  for (const Case& c : cases) {
    auto p = provider::New("openai", c.cfg);
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
  }
}

// Extra values of an unexpected type are skipped rather than rejected, and a base URL with
// trailing slashes is accepted. After Register, Kinds lists only "openai".
TEST_F(OpenAIConstruction, ExtraValuesOfOtherTypesAreIgnored) {
  Config cfg{.Name = "acme", .BaseURL = "http://h///", .Model = "m"};
  cfg.Extra = {{"effort", 5},
               {"reasoning_protocol", 1.5},
               {"proxy_spec", std::string("custom")},
               {"thinking", std::string("weird")}};
  auto p = provider::New("openai", cfg);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Name(), "acme");
  EXPECT_EQ(Kinds(), std::vector<std::string>{"openai"});
}

}  // namespace
}  // namespace tarnwick::provider::openai
