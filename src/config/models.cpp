// Model lists of a provider, resolution of model references, the pre-session check of a
// resolved provider, and the choice of the base system prompt.
#include "config/models.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "config/config.h"
#include "fileutil/read.h"

namespace tarnwick::config {

namespace {

/// A system prompt file larger than this is refused rather than cut.
constexpr size_t kSystemPromptFileLimit = 4 << 20;

// Each word counts only when it is a whole separator-delimited piece of the lower-cased id:
// "dall-e-3" splits into "dall", "e", "3" and matches, while "dallas" does not.
constexpr std::array<std::string_view, 9> kNonChatWords = {
    "asr", "stt", "tts", "whisper", "embedding", "moderation", "rerank", "dall", "transcription",
};

bool isModelIdSeparator(char c) { return c == '-' || c == '.' || c == '/' || c == '_' || c == ':'; }

// Walks the id once and cuts it at each separator; letting i reach id.size() flushes the last
// piece. For "openai/whisper-1" the pieces are "openai", "whisper" and "1", and "whisper" matches.
// Empty pieces from doubled separators match nothing.
bool hasNonChatWord(std::string_view id) {
  size_t start = 0;
  for (size_t i = 0; i <= id.size(); ++i) {
    if (i < id.size() && !isModelIdSeparator(id[i])) continue;
    std::string_view word = id.substr(start, i - start);
    if (std::find(kNonChatWords.begin(), kNonChatWords.end(), word) != kNonChatWords.end()) {
      return true;
    }
    start = i + 1;
  }
  return false;
}

ProviderEntry withModel(const ProviderEntry& p, std::string model) {
  ProviderEntry copy = p;
  copy.Model = std::move(model);
  return copy;
}

bool hasAccessEntries(const DesktopConfig& d) {
  return std::any_of(d.ProviderAccess.begin(), d.ProviderAccess.end(),
                     [](const std::string& e) { return !base::TrimSpace(e).empty(); });
}

}  // namespace

// The three markers are tested as substrings first because their pieces ("text", "to", "speech")
// are not in the word list on their own. The whole-word test covers the rest, so "gpt-4o-mini-tts"
// is refused while "gpt-4o-mini" is kept.
bool IsLikelyChatModel(std::string_view id) {
  std::string lower = base::ToLower(base::TrimSpace(id));
  if (lower.empty()) return false;
  for (std::string_view marker : {"text-embedding", "text-to-speech", "speech-to-text"}) {
    if (lower.find(marker) != std::string::npos) return false;
  }
  return !hasNonChatWord(lower);
}

// A non-empty Models list wins outright and Model is ignored; a provider with neither yields an
// empty list.
std::vector<std::string> ProviderEntry::ModelList() const {
  if (!Models.empty()) return Models;
  if (!Model.empty()) return {Model};
  return {};
}

// Same precedence as ModelList: when there is a Models list, only membership in it counts,
// whatever Model holds.
bool ProviderEntry::HasModel(std::string_view id) const {
  if (!Models.empty()) return std::find(Models.begin(), Models.end(), id) != Models.end();
  return !Model.empty() && Model == id;
}

// Default is returned as written, without checking that ModelList contains it.
std::string ProviderEntry::DefaultModel() const {
  if (!Default.empty()) return Default;
  std::vector<std::string> list = ModelList();
  return list.empty() ? std::string() : list.front();
}

std::vector<std::string> ProviderEntry::ChatModelList() const {
  std::vector<std::string> out;
  for (std::string& id : ModelList()) {
    if (IsLikelyChatModel(id)) out.push_back(std::move(id));
  }
  return out;
}

// Tried in order: "provider/model" split at the first slash, where the provider must list the
// model; then the whole ref as a provider name, giving its default model; then the first provider
// that lists ref. "zelk/qwen/qwen3" first tries provider "zelk" with model "qwen/qwen3", and
// failing that can still match a provider that lists "zelk/qwen/qwen3" itself.
std::optional<ProviderEntry> Config::ResolveModel(std::string_view ref) const {
  // The reference is trimmed only when provider_access has a non-blank entry; otherwise it is
  // looked up exactly as given.
  if (hasAccessEntries(Desktop)) ref = base::TrimSpace(ref);
  if (ref.empty()) return std::nullopt;
  if (size_t slash = ref.find('/'); slash != std::string_view::npos) {
    std::string_view model = ref.substr(slash + 1);
    const ProviderEntry* p = Provider(ref.substr(0, slash));
    if (p && p->HasModel(model)) return withModel(*p, std::string(model));
  }
  if (const ProviderEntry* p = Provider(ref)) return withModel(*p, p->DefaultModel());
  for (const ProviderEntry& p : Providers) {
    if (p.HasModel(ref)) return withModel(p, std::string(ref));
  }
  return std::nullopt;
}

std::string Config::providerNames() const {
  std::string out;
  for (const ProviderEntry& p : Providers) {
    if (!out.empty()) out += ", ";
    out += p.Name;
  }
  return out;
}

// The checks run in order and the first failure is the result: the reference must resolve, then
// the entry needs a kind, a base_url and a non-empty APIKey().
base::Status Config::Validate(std::string_view ref) const {
  std::string quoted = base::GoQuote(ref);
  auto entry = ResolveModel(ref);
  if (!entry) {
    return base::Fail(
        base::NewError(fmt::format("unknown model {} (configured: {})", quoted, providerNames())));
  }
  if (entry->Kind.empty()) {
    return base::Fail(base::NewError(fmt::format("provider {}: kind is required", quoted)));
  }
  if (entry->BaseURL.empty()) {
    return base::Fail(base::NewError(fmt::format("provider {}: base_url is required", quoted)));
  }
  if (entry->APIKey().empty()) {
    return base::Fail(
        base::NewError(fmt::format("provider {}: missing env {}", quoted, entry->APIKeyEnv)));
  }
  return {};
}

// A system_prompt_file wins over system_prompt when both are set. A read failure or a file over 4
// << 20 = 4194304 bytes is an error, not a fallback to the inline prompt.
std::expected<std::string, base::Error> Config::ResolveSystemPrompt() const {
  if (!Agent.SystemPromptFile.empty()) {
    auto content = fileutil::ReadRegularFile(Agent.SystemPromptFile, kSystemPromptFileLimit);
    if (!content) return base::Fail(base::Wrap("system_prompt_file", content.error()));
    if (content->Truncated) {
      return base::Fail(
          base::NewError(fmt::format("system_prompt_file: {}: larger than {} bytes",
                                     Agent.SystemPromptFile, kSystemPromptFileLimit)));
    }
    // File text is trimmed, while an inline prompt is returned untouched; a blank inline prompt
    // falls through to the built-in one.
    return std::string(base::TrimSpace(content->Text));
  }
  if (!base::TrimSpace(Agent.SystemPrompt).empty()) return Agent.SystemPrompt;
  return std::string(BuiltinSystemPrompt());
}

}  // namespace tarnwick::config
