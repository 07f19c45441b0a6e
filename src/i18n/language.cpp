/*
 * Keeps the live edition in one atomic pointer: DetectLanguage gathers the preferred text and the
 * environment values, takes the first that normalize recognises and hands it to setLanguage, which
 * stores the edition; Active reads the pointer and falls back to English while nothing was stored.
 */
#include "i18n/language.h"

#include <atomic>

#include "base/env.h"
#include "base/text.h"

namespace tarnwick::i18n {
namespace {

// The editions are immutable constants, so switching is one pointer store; empty means
// English, which keeps this constant-initialised.
constinit std::atomic<const Messages*> active{nullptr};

}  // namespace

const Messages& Active() {
  // The acquire load pairs with setLanguage's release store.
  const Messages* m = active.load(std::memory_order_acquire);
  return m ? *m : English();
}

void setLanguage(std::string_view code) {
  // Any code other than "zh", the empty one included, selects English.
  active.store(code == "zh" ? &Chinese() : &English(), std::memory_order_release);
}

std::vector<std::string> envCandidates() {
  std::vector<std::string> out;
  for (std::string_view key : {"TARNWICK_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    out.push_back(base::env::Get(key));
  }
  return out;
}

std::string normalize(std::string_view text) {
  const std::string s = base::ToLower(base::TrimSpace(text));
  if (s.empty()) return "";
  // "zh" is tested first, so a text that begins with "en" but also contains "中文" gives "zh".
  if (s.starts_with("zh") || s.contains("chinese") || s.contains("中文")) return "zh";
  if (s.starts_with("en") || s.contains("english")) return "en";
  return "";
}

std::string DetectLanguage(std::string_view preferred) {
  // The preferred text comes first so it beats the environment; an empty or unrecognised one
  // normalizes to "" and is passed over.
  std::vector<std::string> candidates{std::string(preferred)};
  for (std::string& c : envCandidates()) candidates.push_back(std::move(c));
  std::string code = "en";
  for (const std::string& c : candidates) {
    if (std::string n = normalize(c); !n.empty()) {
      code = std::move(n);
      break;
    }
  }
  setLanguage(code);
  return code;
}

}  // namespace tarnwick::i18n
