/*
 * Tests the provider setup: naming a provider from its URL, grouping entries into families by
 * case-sensitive name prefix, and splitting chosen model ids among a family's entries. It also
 * covers dropping stale custom entries, fetching model lists from a ScriptedServer with a fallback
 * to preset lists, and the interactive custom-URL flow over a pseudo-terminal. The fixture
 * overrides each variable in kProxyVariables and fixes colour off and English text, so printed
 * lines compare exactly.
 */
#include "cli/providers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/env.h"
#include "cli/keys.h"
#include "cli_setup/pty.h"
#include "cli/render/style.h"
#include "i18n/language.h"
#include "support/env_override.h"
#include "support/scripted_server.h"

namespace tarnwick::cli {
namespace {

using config::ProviderEntry;
using testsupport::ScriptedResponse;
using testsupport::ScriptedServer;

class ProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    colorEnabled = false;
    i18n::setLanguage("en");
  }
  testsupport::EnvOverride proxies_{std::span(testsupport::kProxyVariables)};
};

ProviderEntry named(std::string name, std::vector<std::string> models = {},
                    std::string def = "") {
  ProviderEntry e;
  e.Name = std::move(name);
  e.Kind = "openai";
  e.Models = std::move(models);
  e.Default = std::move(def);
  return e;
}

ScriptedResponse json(int status, std::string body) {
  return ScriptedResponse{.status = status,
                          .headers = {{"Content-Type", "application/json"}},
                          .body = {{std::move(body)}}};
}

const std::string kTwoModels = R"({"object":"list","data":[{"id":"m2"},{"id":"m1"}]})";

TEST_F(ProvidersTest, ProviderSlug) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"custom", "https://www.example.com:8443/v1", "custom-example-com-8443"},
      {"custom", "https://WWW.example.com/v1", "custom-www-example-com"},
      {"custom", "api.box:8080/v1", "custom-a35e9b57"},
      {"anthropic", "https://www.example.com:8443/v1", "anthropic-example-com-8443"},
      {"anthropic", "api.box:8080/v1", "anthropic-a35e9b57"},
      {"custom", "http://127.0.0.1:9000/v1", "custom-127-0-0-1-9000"},
      {"custom", "https://--API..Box--/", "custom-api-box"},
  };
  for (const auto& [prefix, url, want] : cases) {
    EXPECT_EQ(providerSlug(prefix, url), want) << url;
  }
}

// Prefixes match case-sensitively: "zelk" and "zelk-2" share one family, and "ZeLK-token-plan" has
// another. "Zelk-x" matches neither, so it forms its own family, keyed and labelled by its name,
// with no description. groupByFamily keeps keys in first-seen order and lists each family's
// positions, so "zelk" holds entries 0 and 2.
TEST_F(ProvidersTest, FamiliesByCaseSensitivePrefix) {
  const providerFamily korvath = {"zelk", "ZeLK (korvath)",
                                  "durnholtkorvath聚合模型平台，支持 300+ 模型"};
  const providerFamily durnholt = {"ZeLK", "ZeLK (durnholt)", "long-horizon agentic"};
  EXPECT_EQ(familyOf(named("zelk")), korvath);
  EXPECT_EQ(familyOf(named("zelk-2")), korvath);
  EXPECT_EQ(familyOf(named("ZeLK-token-plan")), durnholt);
  EXPECT_EQ(familyOf(named("Zelk-x")), (providerFamily{"Zelk-x", "Zelk-x", ""}));

  auto g = groupByFamily(withBuiltinFamilies({named("zelk"), named("Zelk-x"), named("zelk-2")}));
  EXPECT_EQ(g.keys, (std::vector<std::string>{"zelk", "Zelk-x"}));
  EXPECT_EQ(g.positions["zelk"], (std::vector<size_t>{0, 2}));
  // Without any zelk entry the preset family is offered at the end.
  auto withPreset = withBuiltinFamilies({named("other")});
  ASSERT_EQ(withPreset.size(), 2u);
  EXPECT_EQ(familyOf(withPreset[1]).key, "zelk");
}

// familyStaticModels joins the entries' lists in entry order, giving a, b, c. Each chosen id goes
// to the entry whose static list holds it: "c" to zelk-2 and "b" to zelk. "live", which is in no
// list, goes to zelk, the first entry. An entry's Model is its first chosen id, and a Default not
// among its chosen ids is replaced by that Model.
TEST_F(ProvidersTest, BuildFamilyEntriesGivesEachIdToItsOwner) {
  std::vector<ProviderEntry> family = {named("zelk", {"a", "b"}, "b"), named("zelk-2", {"c"}, "x")};
  ProviderEntry probe = family[0];
  probe.Models = familyStaticModels(family);
  EXPECT_EQ(probe.Models, (std::vector<std::string>{"a", "b", "c"}));
  auto out = buildFamilyEntries(family, {"c", "live", "b"}, probe);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Name, "zelk-2");
  EXPECT_EQ(out[0].Models, std::vector<std::string>{"c"});
  EXPECT_EQ(out[0].Model, "c");
  EXPECT_EQ(out[0].Default, "c");  // "x" was not chosen
  EXPECT_EQ(out[1].Name, "zelk");
  EXPECT_EQ(out[1].Models, (std::vector<std::string>{"live", "b"}));
  EXPECT_EQ(out[1].Model, "live");
  EXPECT_EQ(out[1].Default, "b");  // kept: chosen
}

// Entries named "custom", and an anthropic-kind entry named "anthropic", are dropped. Each one
// gets a line on the given descriptor naming its base URL, in input order, while the other entries
// pass through.
TEST_F(ProvidersTest, StaleCustomEntriesAreReportedAndLeftOut) {
  auto custom = named("custom");
  custom.BaseURL = "https://c.example/v1";
  auto anthropic = named("anthropic");
  anthropic.Kind = "anthropic";
  anthropic.BaseURL = "https://a.example";
  auto keep = named("anthropic");  // an openai-kind entry of that name is not a leftover
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto out = filterStaleCustomEntries({custom, named("zelk"), anthropic, keep}, p[1]);
  ::close(p[1]);
  char buf[4096];
  // The write end is already closed, so one read takes all the text, and a failed read counts as
  // zero bytes rather than a negative length.
  std::string err(buf, static_cast<size_t>(std::max<ssize_t>(0, ::read(p[0], buf, sizeof buf))));
  ::close(p[0]);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Name, "zelk");
  EXPECT_EQ(out[1].Kind, "openai");
  EXPECT_EQ(err,
            "  skipping stale \"custom\" entry from tarnwick.toml (pointing at "
            "https://c.example/v1) — please remove it from [[providers]]\n"
            "  skipping stale \"anthropic\" entry from tarnwick.toml (pointing at "
            "https://a.example) — please remove it from [[providers]]\n");
}

// For a base ending in /api, the probe asks /api/models, then /api/v1/models. A 401 stops at once
// with an error naming the status, after one request. When every candidate is missing (404, then
// 405), the result is an empty list, not an error. Ids come back as m1, m2 although the server
// sends m2 first, and the key goes out as a Bearer token.
TEST_F(ProvidersTest, ModelListProbeWalksTheCandidates) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, ScriptedResponse>> routes;
    std::string err;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"404 then 200", {{"/api/models", json(404, "{}")}, {"/api/v1/models", json(200, kTwoModels)}},
       "", {"m1", "m2"}},
      {"401 stops", {{"/api/models", json(401, R"({"error":"bad key"})")},
                     {"/api/v1/models", json(200, kTwoModels)}},
       "401", {}},
      {"every candidate missing", {{"/api/models", json(404, "{}")}, {"/api/v1/models", json(405, "{}")}},
       "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    for (const auto& [path, r] : c.routes) {
      server.Route("GET", path, [r](const auto&) { return r; });
    }
    auto ids = fetchModelListCompat(base::Context::Background(), server.BaseURL() + "/api", "sk-1");
    if (!c.err.empty()) {
      ASSERT_FALSE(ids);
      EXPECT_NE(ids.error().message().find(c.err), std::string::npos) << ids.error().message();
      EXPECT_EQ(server.Requests().size(), 1u);
      continue;
    }
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, c.ids);
    EXPECT_EQ(server.Requests().front().Header("Authorization"), "Bearer sk-1");
  }
  EXPECT_FALSE(fetchModelListCompat(base::Context::Background(), "", "k"));
}

// With the key variable set, a working server's list is returned and its count printed on standard
// output. A 500 gives the entry's static list, with a note on standard error.
TEST_F(ProvidersTest, OfferedModelsLiveOrPreset) {
  testsupport::EnvOverride key{{"ZELK_TEST_KEY", "k"}};
  ScriptedServer good, bad;
  good.Route("GET", "/v1/models", [](const auto&) { return json(200, kTwoModels); });
  bad.Route("GET", "/v1/models", [](const auto&) { return json(500, "{}"); });
  ProviderEntry probe = named("zelk", {"preset-a"});
  probe.APIKeyEnv = "ZELK_TEST_KEY";

  probe.BaseURL = good.BaseURL() + "/v1";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(fetchOrFallback(probe, "ZeLK (korvath)"), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  Found 2 models for ZeLK (korvath)\n");

  probe.BaseURL = bad.BaseURL() + "/v1";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fetchOrFallback(probe, "ZeLK (korvath)"), std::vector<std::string>{"preset-a"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "  Live fetch unavailable for ZeLK (korvath), using preset model list\n");
}

// With the key variable unset, the probe asks for the key on standard input. An empty answer
// leaves the variable empty, and the later fetch falls back to the presets without sending any
// request.
TEST_F(ProvidersTest, NoKeyAndEnterAtTheKeyPromptOffersThePresets) {
  testsupport::EnvOverride key{{"ZELK_ABSENT_KEY", std::nullopt}};
  ScriptedServer server;
  server.Route("GET", "/v1/models", [](const auto&) { return json(200, kTwoModels); });
  ProviderEntry probe = named("zelk", {"preset-a", "preset-b"});
  probe.APIKeyEnv = "ZELK_ABSENT_KEY";
  probe.BaseURL = server.BaseURL() + "/v1";
  // Standard input holds one empty line for the key prompt.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "\n", 1), 1);
  ::close(p[1]);
  // Standard input is duplicated here and put back with dup2 after the prompt, so the swap does
  // not outlast this test.
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(p[0], STDIN_FILENO);
  ::close(p[0]);
  ::testing::internal::CaptureStdout();
  ensureProbeKey(probe, "ZeLK (korvath)");
  const std::string shown = ::testing::internal::GetCapturedStdout();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(shown,
            "  Enter your ZeLK (korvath) API key to list available models (Enter to skip):\n"
            "  ZELK_ABSENT_KEY: ");
  EXPECT_EQ(base::env::Get("ZELK_ABSENT_KEY"), "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fetchOrFallback(probe, "ZeLK (korvath)"),
            (std::vector<std::string>{"preset-a", "preset-b"}));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Live fetch unavailable"), std::string::npos);
  EXPECT_TRUE(server.Requests().empty());
}

// The URL way of both custom rows over a terminal: the answers typed at the prompts, two
// ids ticked in reverse order in the model menu, and the one entry it gives.
TEST_F(ProvidersTest, TheURLWayGivesOneEntryWithTheTickedModels) {
  struct Case {
    customFlavor flavor;
    std::string kind, prefix, keyEnv, added;
  };
  // The two custom rows differ in the entry's kind, the prefix of its generated name, the default
  // key variable and the line printed when it is added.
  for (const Case& c : {Case{customFlavor::kOpenAI, "openai", "custom", "CUSTOM_API_KEY",
                             "  Added custom model: "},
                        Case{customFlavor::kAnthropic, "anthropic", "anthropic",
                             "ANTHROPIC_API_KEY", "  Added Anthropic compatible model: "}}) {
    SCOPED_TRACE(c.kind);
    testsupport::EnvOverride key{{c.keyEnv, std::nullopt}};
    ScriptedServer server;
    server.Route("GET", "/v1/models", [](const auto&) { return json(200, kTwoModels); });
    const std::string baseURL = server.BaseURL() + "/v1";
    PtyPair pty(100, 30);
    LineReader in(pty.In());
    // Base URL, Enter for the default variable name, the key; each read as its own line.
    const std::string lines = baseURL + "\n\nsk-1\n";
    // The three answers are written to the master before the flow starts, so they wait in the
    // terminal's input, and the prompts read them one line each. The menu keys are sent only
    // afterwards.
    ASSERT_EQ(::write(pty.Master(), lines.data(), lines.size()),
              static_cast<ssize_t>(lines.size()));
    ::testing::internal::CaptureStdout();
    auto f = pty.launch([&] { return promptCustomProviderFromURL(c.flavor, in); });
    pty.key("j");  // m2 first, then m1: the entry keeps the menu's order
    pty.key(" ");
    pty.key("k");
    pty.key(" ");
    pty.key("\r");
    auto r = pty.finish(f);
    const std::string shown = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    const ProviderEntry& e = r->front();
    // The slug rule turns the local server's address into prefix-127-0-0-1-port.
    const std::string name = c.prefix + "-127-0-0-1-" + std::to_string(server.Port());
    EXPECT_EQ(e.Name, name);
    EXPECT_EQ(e.Kind, c.kind);
    EXPECT_EQ(e.BaseURL, baseURL);
    EXPECT_EQ(e.APIKeyEnv, c.keyEnv);
    // Model is the first ticked id, Default stays empty, and the context window is 128000.
    EXPECT_EQ(e.Models, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(e.Model, "m1");
    EXPECT_EQ(e.Default, "");
    EXPECT_EQ(e.ContextWindow, 128000);
    // The typed key is set in this process and sent as the Bearer token of the only request, but
    // it never appears on standard output.
    EXPECT_EQ(base::env::Get(c.keyEnv), "sk-1");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests().front().Header("Authorization"), "Bearer sk-1");
    EXPECT_NE(shown.find("  Found 2 models for " + c.prefix + "\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.added + name + "/m1\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("sk-1"), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace tarnwick::cli
