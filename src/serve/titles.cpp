/*
 * Builds the title provider from the configuration and allows it only when the served model
 * resolves to that same provider. It asks that provider once per conversation for a title, with a
 * bounded input and answer, and keeps the results in a JSON cache keyed by log file name and
 * modification time. Callers check titleCache::get, call generateTitle while no cache lock is
 * held, then store the answer with titleCache::put. previewTitle is the fallback when no title
 * comes back. The cache loads lazily on the first get or put and rewrites the whole file on every
 * put.
 */
#include "serve/titles.h"

#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_keys.h"
#include "base/text.h"
#include "boot/core.h"
#include "config/load.h"
#include "fileutil/path.h"
#include "fileutil/read.h"
#include "fileutil/write.h"
#include "provider/message.h"

namespace tarnwick::serve {

const std::string_view kTitleSystemPrompt =
    "Generate a very short title (3-5 words max) for this conversation based on the user's "
    "first message. Reply with ONLY the title, no quotes, no punctuation at the end.";

namespace {

// A message longer than 300 code points is cut to its first 300 and given "..." before it is sent,
// which bounds the size of every title request.
constexpr size_t kTitleInputRunes = 300;
// A preview of 51 or more code points becomes its first 47 plus "...", which is 50 in all. A cut
// preview is therefore never longer than the longest one kept whole.
constexpr size_t kPreviewTitleRunes = 50;
constexpr size_t kPreviewTitleCut = 47;
// A cache far beyond any real session count is not read: it is not ours.
constexpr size_t kTitleCacheLimit = 32u << 20;

// Counts code points through FirstRunes, so a multibyte character is never split. The ellipsis is
// appended unconditionally; both callers call this only after the count is over their limit.
std::string cutRunes(std::string_view s, size_t keep) {
  return std::string(base::FirstRunes(s, keep)) + "...";
}

}  // namespace

std::shared_ptr<provider::Provider> titleProviderFor(const config::Config& cfg) {
  auto entry = cfg.ResolveModel(kTitleModelRef);
  if (!entry) return nullptr;
  auto prov = boot::NewProviderWithProxy(*entry, cfg.NetworkProxySpec());
  // A provider that cannot be built becomes null, so callers only need to test the pointer.
  return prov ? *prov : nullptr;
}

std::shared_ptr<provider::Provider> initTitleProvider() {
  auto cfg = config::Load();
  return cfg ? titleProviderFor(*cfg) : nullptr;
}

bool titlesAllowedFor(const config::Config& cfg, std::string_view ref,
                      std::string_view titleProvider) {
  // An empty ref falls back to the configured default model, so the comparison uses the provider
  // this conversation really talks to. A model that does not resolve forbids titles.
  auto served = cfg.ResolveModel(ref.empty() ? std::string_view(cfg.DefaultModel) : ref);
  return served && served->Name == titleProvider;
}

std::string cleanTitle(std::string_view answer) {
  std::string_view t = base::TrimSpace(answer);
  // Only a matching pair is stripped: "Fix login bug" in double quotes becomes Fix login bug,
  // while 'Fix login bug with no closing quote is kept as is. The size check keeps a single quote
  // character from counting as both ends.
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    t = base::TrimSpace(t.substr(1, t.size() - 2));
  }
  return std::string(t);
}

std::string previewTitle(std::string_view preview) {
  if (base::RuneCount(preview) <= kPreviewTitleRunes) return std::string(preview);
  return cutRunes(preview, kPreviewTitleCut);
}

std::string generateTitle(const base::Context& ctx, provider::Provider* prov,
                          std::string_view message) {
  // A missing provider or a whitespace-only message returns "" before any request is built.
  if (!prov || base::TrimSpace(message).empty()) return "";
  std::string text = base::RuneCount(message) > kTitleInputRunes
                         ? cutRunes(message, kTitleInputRunes)
                         : std::string(message);
  provider::Request req;
  req.Messages.push_back({.Role = std::string(provider::kRoleSystem),
                          .Content = std::string(kTitleSystemPrompt)});
  req.Messages.push_back({.Role = std::string(provider::kRoleUser), .Content = std::move(text)});
  // Temperature 0 and a 20-token cap ask for a short, repeatable answer. If the model runs past
  // the cap, the title is whatever text arrived before the cut.
  req.Temperature = 0;
  req.MaxTokens = 20;
  auto stream = prov->Stream(ctx, req);
  if (!stream) return "";
  std::string out;
  // A failed Recv means the context ended, and an empty value means the stream is over. An error
  // chunk discards the text gathered so far, so a partial title is never returned.
  for (;;) {
    auto chunk = stream->Recv(ctx);
    if (!chunk) return "";             // the caller's context ended
    if (!chunk->has_value()) break;    // the stream ended
    const provider::Chunk& c = **chunk;
    if (c.Type == provider::ChunkType::kError) return "";
    if (c.Type == provider::ChunkType::kText) out += c.Text;
  }
  return cleanTitle(out);
}

// An entry counts only when its mod equals the caller's modification time. A title stored for an
// older version of the log is reported as missing, so the caller generates a new one.
std::optional<std::string> titleCache::get(const std::string& name, int64_t mod) {
  std::lock_guard lock(mu_);
  loadLocked();
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.mod != mod) return std::nullopt;
  return it->second.title;
}

void titleCache::put(const std::string& name, const std::string& title, int64_t mod) {
  std::lock_guard lock(mu_);
  loadLocked();
  // The entry is stored in memory before the write, so this process still serves it when the write
  // fails, because the write's status is dropped. The whole map is encoded each time; nothing is
  // appended.
  entries_[name] = titleEntry{title, mod};
  if (dir_.empty()) return;
  (void)fileutil::WriteRegularFile(fileutil::JoinPath(dir_, kTitleCacheFile), encodeLocked(),
                                   0644);
}

// Marked loaded whatever happens, so a missing or broken file is not read again; a file
// that does not decode as a whole leaves the cache empty and is replaced at the next put.
void titleCache::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  if (dir_.empty()) return;
  auto data = fileutil::ReadRegularFile(fileutil::JoinPath(dir_, kTitleCacheFile),
                                        kTitleCacheLimit);
  // A read cut off at the 32 MiB limit (32 << 20 bytes) counts as a failure and leaves the cache
  // empty.
  if (!data || data->Truncated) return;
  auto doc = base::ParseJsonFields(data->Text);
  if (!doc || !doc->is_object()) return;
  std::map<std::string, titleEntry> read;
  for (const auto& [name, value] : doc->items()) {
    // A null value is skipped. Any other malformed entry ends the load: entries are collected in
    // read and replace entries_ only after every item has decoded.
    if (value.is_null()) continue;
    if (!value.is_object()) return;
    titleEntry e;
    // A missing or null title or mod keeps the default, "" or 0.
    if (const auto* t = base::FindField(value, "title"); t && !t->is_null()) {
      if (!t->is_string()) return;
      e.title = t->get<std::string>();
    }
    if (const auto* m = base::FindField(value, "mod"); m && !m->is_null()) {
      if (!m->is_number_integer()) return;
      e.mod = m->get<int64_t>();
    }
    read[name] = std::move(e);
  }
  entries_ = std::move(read);
}

// Keys come out in std::map order, sorted by name, so the same entries always encode to the same
// text.
std::string titleCache::encodeLocked() const {
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [name, e] : entries_) {
    w.Key(name).BeginObject().Key("title").String(e.title).Key("mod").Int(e.mod).EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace tarnwick::serve
