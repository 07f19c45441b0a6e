/*
 * Checks model handling on provider entries and Config: how an entry's model list, default and
 * chat subset are derived, and the name-based chat-model filter. It also checks how ResolveModel
 * maps a reference to a provider and model, Validate's error messages, and where
 * ResolveSystemPrompt takes the prompt from. The resolve and validate helpers flatten results into
 * values that compare directly in table rows.
 */
#include "config/models.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::config {
namespace {

using Texts = std::vector<std::string>;

struct Resolved {
  std::string provider, model;
  bool operator==(const Resolved&) const = default;
};

// nullopt when no provider matches; otherwise the matched entry's Name and Model.
std::optional<Resolved> resolve(const Config& cfg, std::string_view ref) {
  auto e = cfg.ResolveModel(ref);
  if (!e) return std::nullopt;
  return Resolved{e->Name, e->Model};
}

// Flattens the status to "ok" or its message, so expected errors are written as plain text.
std::string validate(const Config& cfg, std::string_view ref) {
  base::Status s = cfg.Validate(ref);
  return s ? "ok" : s.error().message();
}

TEST(ProviderEntry, ModelLists) {
  struct Case {
    std::string name;
    ProviderEntry entry;
    Texts list;
    std::string defaultModel;
    Texts chat;
  };
  // A non-empty Models replaces Model. DefaultModel is Default when set, otherwise the first
  // listed id, even a non-chat one like "text-embedding-3". ChatModelList drops ids the chat
  // filter rejects.
  const std::vector<Case> cases = {
      {"models win over model",
       {.Model = "solo", .Models = {"text-embedding-3", "chat-a", "tts-1"}},
       {"text-embedding-3", "chat-a", "tts-1"},
       "text-embedding-3",
       {"chat-a"}},
      {"model alone", {.Model = "solo"}, {"solo"}, "solo", {"solo"}},
      {"default wins", {.Models = {"a", "b"}, .Default = "b"}, {"a", "b"}, "b", {"a", "b"}},
      {"default need not be listed", {.Models = {"a"}, .Default = "z"}, {"a"}, "z", {"a"}},
      {"nothing", {}, {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry.ModelList(), c.list);
    EXPECT_EQ(c.entry.DefaultModel(), c.defaultModel);
    EXPECT_EQ(c.entry.ChatModelList(), c.chat);
    for (const std::string& id : c.list) EXPECT_TRUE(c.entry.HasModel(id)) << id;
  }
  // HasModel compares exactly: no fallback to Model once Models is set, no case folding, no
  // trimming.
  ProviderEntry e{.Model = "solo", .Models = {"a", "B"}};
  EXPECT_FALSE(e.HasModel("solo"));  // models replace model
  EXPECT_FALSE(e.HasModel("b"));     // exact comparison
  EXPECT_FALSE(e.HasModel(" a"));
  EXPECT_FALSE(ProviderEntry{}.HasModel(""));
}

TEST(IsLikelyChatModel, Table) {
  struct Case {
    std::string id;
    bool want;
  };
  // An id is rejected when a non-chat marker (embedding, whisper, tts, asr, stt, rerank, dall-e,
  // transcription and others) appears as a whole word, in any case, with '-', '/', ':' or '_' as
  // separators. Thus "fastasr", "dalle-3" and "bge-reranker-v2" pass, blank ids fail, and "--"
  // passes.
  const std::vector<Case> cases = {
      {"qwen/qwen3.6-35b", true},
      {"deepseek-r1", true},
      {"text-embedding-3-small", false},
      {"Text-Embedding-Ada", false},
      {"openai/text-to-speech-hd", false},
      {"x/speech-to-text", false},
      {"openai/whisper-1", false},
      {"Whisper:Large", false},
      {"tts-1", false},
      {"paraformer_asr", false},
      {"sensevoice-stt", false},
      {"bge-m3:embedding", false},
      {"omni-moderation-latest", false},
      {"jina-rerank-v2", false},
      {"bge-reranker-v2", true},  // the word is "reranker"
      {"dall-e-3", false},
      {"dalle-3", true},
      {"gpt-4o-transcription", false},
      {"fastasr", true},
      {"  ", false},
      {"", false},
      {"--", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLikelyChatModel(c.id), c.want) << c.id;
}

TEST(ResolveModel, PresetAlone) {
  // Default() holds only the zelk preset. A bare provider name gives its default model, a listed
  // id resolves on its own, and "zelk/" is stripped when the rest is listed. Matching is
  // case-sensitive and untrimmed here.
  const Config cfg = Default();
  struct Case {
    std::string ref;
    std::optional<Resolved> want;
  };
  const std::vector<Case> cases = {
      {"zelk", Resolved{"zelk", "qwen/qwen3.6-35b"}},
      {"qwen/qwen3.6-35b", Resolved{"zelk", "qwen/qwen3.6-35b"}},
      {"zelk/auto-router", Resolved{"zelk", "zelk/auto-router"}},
      {"zelk/qwen/qwen3.6-35b", Resolved{"zelk", "qwen/qwen3.6-35b"}},
      {"zelk/deepseek/deepseek-r1", Resolved{"zelk", "deepseek/deepseek-r1"}},
      {"auto-router", std::nullopt},
      {"Zelk", std::nullopt},
      {" zelk", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(cfg, c.ref), c.want) << "'" << c.ref << "'";
  auto resolved = cfg.ResolveModel("zelk");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->Models, ZelkPresetModels());
  // Resolution must leave the Config unchanged.
  EXPECT_EQ(cfg, Default()) << "resolution changed the record";
}

TEST(ResolveModel, ProviderListRules) {
  Config cfg = Default();
  // "x" lists nothing, "single" uses the lone Model field, "dup" appears twice, and one provider
  // has an empty name, each covering a lookup rule.
  cfg.Providers = {
      {.Name = "p", .Models = {"m", "shared"}},
      {.Name = "q", .Models = {"p/x", "shared", "m"}},
      {.Name = "x"},
      {.Name = "single", .Model = "only-one"},
      {.Name = "dup", .Models = {"m1"}},
      {.Name = "dup", .Models = {"m2"}},
      {.Name = "", .Models = {"orphan"}},
  };
  struct Case {
    std::string ref;
    std::optional<Resolved> want;
  };
  // "provider/model" resolves when that provider lists the model; otherwise the whole reference is
  // searched as a model id. A bare provider name resolves to its default, which is empty for "x",
  // and "p/" matches nothing.
  const std::vector<Case> cases = {
      {"p/m", Resolved{"p", "m"}},
      {"p/x", Resolved{"q", "p/x"}},        // p does not list x; q lists the whole reference
      {"shared", Resolved{"p", "shared"}},  // the earlier provider wins
      {"q/m", Resolved{"q", "m"}},
      {"x", Resolved{"x", ""}},
      {"single", Resolved{"single", "only-one"}},
      {"single/only-one", Resolved{"single", "only-one"}},
      {"only-one", Resolved{"single", "only-one"}},
      {"dup/m1", Resolved{"dup", "m1"}},
      {"dup/m2", std::nullopt},  // only the first provider of a name is looked at
      {"dup", Resolved{"dup", "m1"}},
      {"orphan", Resolved{"", "orphan"}},
      {"p/", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(cfg, c.ref), c.want) << "'" << c.ref << "'";
}

// References are trimmed only when ProviderAccess has a non-blank entry; a reference that is blank
// after trimming still fails.
TEST(ResolveModel, TrimsOnlyWithProviderAccess) {
  Config cfg = Default();
  cfg.Desktop.ProviderAccess = {" "};
  EXPECT_EQ(resolve(cfg, " zelk "), std::nullopt) << "a blank entry is no access entry";
  cfg.Desktop.ProviderAccess = {"zelk"};
  EXPECT_EQ(resolve(cfg, " zelk "), (Resolved{"zelk", "qwen/qwen3.6-35b"}));
  EXPECT_EQ(resolve(cfg, "\tzelk/auto-router\n"), (Resolved{"zelk", "zelk/auto-router"}));
  EXPECT_EQ(resolve(cfg, "   "), std::nullopt);
}

TEST(Validate, Messages) {
  testsupport::EnvOverride env;
  env.Set("TW_CFG_VALID_KEY", "k");
  env.Set("TW_CFG_EMPTY_KEY", "");
  env.Unset("TW_CFG_UNSET_KEY");
  Config cfg = Default();
  // Assigning Providers drops the zelk preset, so the "configured" lists below name only these
  // six, in order.
  cfg.Providers = {
      {.Name = "a",
       .Kind = "openai",
       .BaseURL = "https://a.example",
       .Model = "m",
       .APIKeyEnv = "TW_CFG_VALID_KEY"},
      {.Name = "b", .BaseURL = "https://b.example", .Model = "m", .APIKeyEnv = "TW_CFG_VALID_KEY"},
      {.Name = "c", .Kind = "openai", .Model = "m", .APIKeyEnv = "TW_CFG_VALID_KEY"},
      {.Name = "x", .Kind = "openai", .BaseURL = "https://x.example", .Model = "m"},
      {.Name = "u",
       .Kind = "openai",
       .BaseURL = "https://u.example",
       .Model = "m",
       .APIKeyEnv = "TW_CFG_UNSET_KEY"},
      {.Name = "e",
       .Kind = "anthropic",
       .BaseURL = "https://e.example",
       .Model = "m",
       .APIKeyEnv = "TW_CFG_EMPTY_KEY"},
  };
  struct Case {
    std::string ref, want;
  };
  // Checks run in order: resolution, then kind, base_url, and a key variable that is set and
  // non-empty. The message quotes the reference as given ("c/m") and escapes its quotes. A
  // provider with no APIKeyEnv leaves the variable name empty after "missing env ".
  const std::vector<Case> cases = {
      {"a", "ok"},
      {"a/m", "ok"},
      {"zz", "unknown model \"zz\" (configured: a, b, c, x, u, e)"},
      {"q\"t", "unknown model \"q\\\"t\" (configured: a, b, c, x, u, e)"},
      {"b", "provider \"b\": kind is required"},
      {"c/m", "provider \"c/m\": base_url is required"},
      {"x", "provider \"x\": missing env "},
      {"u", "provider \"u\": missing env TW_CFG_UNSET_KEY"},
      {"e", "provider \"e\": missing env TW_CFG_EMPTY_KEY"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate(cfg, c.ref), c.want) << c.ref;

  cfg.Providers = {{.Name = "a"}, {.Name = "b"}};
  EXPECT_EQ(validate(cfg, "m"), "unknown model \"m\" (configured: a, b)");
  cfg.Providers.clear();
  EXPECT_EQ(validate(cfg, "m"), "unknown model \"m\" (configured: )");
}

TEST(ResolveSystemPrompt, Sources) {
  tarnwick::testing::TempTree tree;
  // The file has surrounding blank lines and indentation; the last case expects them trimmed to
  // "Be brief.".
  std::string file = tree.write("prompt.md", "\n  Be brief.\n\n");
  Config cfg = Default();
  auto builtin = cfg.ResolveSystemPrompt();
  ASSERT_TRUE(builtin) << builtin.error().message();
  EXPECT_EQ(*builtin, BuiltinSystemPrompt());

  // An inline prompt is used verbatim, but a whitespace-only one falls back to the builtin, and a
  // prompt file takes precedence over the inline text.
  cfg.Agent.SystemPrompt = "  Custom prompt, kept as written.\n";
  EXPECT_EQ(cfg.ResolveSystemPrompt().value_or("error"), "  Custom prompt, kept as written.\n");

  cfg.Agent.SystemPrompt = " \n\t";
  EXPECT_EQ(cfg.ResolveSystemPrompt().value_or("error"), BuiltinSystemPrompt());

  cfg.Agent.SystemPromptFile = file;
  EXPECT_EQ(cfg.ResolveSystemPrompt().value_or("error"), "Be brief.");
}

TEST(ResolveSystemPrompt, UnreadableFileFailsEvenWithAPrompt) {
  tarnwick::testing::TempTree tree;
  std::string fifo = tree.path("prompt.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Config cfg = Default();
  cfg.Agent.SystemPrompt = "set";
  // A missing path, a directory and a FIFO each give an error naming the path, even though an
  // inline prompt is set.
  for (const std::string& path : {tree.path("missing.md"), tree.root(), fifo}) {
    cfg.Agent.SystemPromptFile = path;
    auto r = cfg.ResolveSystemPrompt();
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().message().starts_with("system_prompt_file: ")) << r.error().message();
    EXPECT_NE(r.error().message().find(path), std::string::npos) << r.error().message();
  }
  // A file of (4 << 20) + 1 = 4194305 bytes, one byte over 4 MiB, is rejected.
  std::string big = tree.write("big.md", std::string((4 << 20) + 1, 'x'));
  cfg.Agent.SystemPromptFile = big;
  auto r = cfg.ResolveSystemPrompt();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("system_prompt_file: ")) << r.error().message();
}

}  // namespace
}  // namespace tarnwick::config
