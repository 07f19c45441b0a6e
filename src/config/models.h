// Model ids: which ones look like chat models, and the built-in system prompt. Resolving
// references and validating them are methods of Config and ProviderEntry (config.h).
#pragma once

#include <string_view>

namespace tarnwick::config {

/// False for embedding, speech, transcription, moderation, re-ranking and image ids, and
/// for a blank id.
bool IsLikelyChatModel(std::string_view id);

/// The base system prompt used when the configuration gives none.
std::string_view BuiltinSystemPrompt();

}  // namespace tarnwick::config
