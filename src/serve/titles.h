// Short titles of saved conversations for the serve mode's session list: a fixed title
// model writes them from each log's first user message, and a cache file beside the logs
// keeps them until the log changes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "config/config.h"
#include "provider/provider.h"

namespace tarnwick::serve {

/// The model that writes titles, and the cache file's name in the session directory.
inline constexpr std::string_view kTitleModelRef = "zelk/qwen/qwen3.6-35b";
inline constexpr std::string_view kTitleCacheFile = ".session-titles.json";
extern const std::string_view kTitleSystemPrompt;

/// Resolves kTitleModelRef in cfg and builds its provider (named after the configured
/// provider) through the configured proxy; null when it does not resolve or cannot be built.
std::shared_ptr<provider::Provider> titleProviderFor(const config::Config& cfg);
/// titleProviderFor the working directory's configuration; null when that does not load.
std::shared_ptr<provider::Provider> initTitleProvider();

/// Whether the conversation served with model reference ref (empty: the default model)
/// goes to the provider named titleProvider, so that asking it for titles sends nothing to
/// a service the user did not choose.
bool titlesAllowedFor(const config::Config& cfg, std::string_view ref,
                      std::string_view titleProvider);

/// One model call for the title of a conversation that begins with message; "" when
/// there is no provider, the message is blank or the call fails.
std::string generateTitle(const base::Context& ctx, provider::Provider* prov,
                          std::string_view message);
/// The model's answer as a title: trimmed, one pair of surrounding quotation marks dropped.
std::string cleanTitle(std::string_view answer);
/// The title shown when none is generated: the preview, cut to 47 code points and "..."
/// when it is longer than 50.
std::string previewTitle(std::string_view preview);

/// Titles by log file name, valid for one modification time of the log. The file is read
/// at the first lookup or store and rewritten whole in place at every store. Thread-safe;
/// no lock is held during a model call, since the callers ask the model between get and put.
class titleCache {
 public:
  /// dir is the session directory; with none nothing is read or written.
  explicit titleCache(std::string dir) : dir_(std::move(dir)) {}

  /// The title stored for name when it was made at modification time mod.
  std::optional<std::string> get(const std::string& name, int64_t mod);
  void put(const std::string& name, const std::string& title, int64_t mod);

  const std::string& dir() const { return dir_; }

 private:
  struct titleEntry {
    std::string title;
    int64_t mod = 0;
  };
  void loadLocked();
  std::string encodeLocked() const;

  std::mutex mu_;
  const std::string dir_;
  bool loaded_ = false;                         // mu_
  std::map<std::string, titleEntry> entries_;  // mu_
};

}  // namespace tarnwick::serve
