#include "serve/page.h"

#include "config/load.h"
#include "config/migrate.h"

namespace tarnwick::serve {

std::string pageFor(std::string_view lang) {
  static constexpr std::string_view kMark = "__LANG__";
  std::string out;
  out.reserve(kPageHTML.size());
  size_t at = 0;
  for (size_t hit; (hit = kPageHTML.find(kMark, at)) != std::string_view::npos;
       at = hit + kMark.size()) {
    out.append(kPageHTML.substr(at, hit - at));
    out.append(lang);
  }
  out.append(kPageHTML.substr(at));
  return out;
}

std::vector<std::pair<std::string, std::string>> pageHeaders() {
  // Another site framing the page could steer a click onto an approval button, and markup
  // that slipped into the page must not run or send anything anywhere.
  std::string csp = "default-src 'none'; script-src '";
  csp += kPageScriptHash;
  csp +=
      "'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' data:; font-src 'self'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return {
      {"Content-Security-Policy", std::move(csp)},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
}

std::string pageLanguage() {
  config::MigrateLegacyIfNeeded();
  auto cfg = config::Load();
  if (!cfg) return "auto";
  std::string lang = cfg->DesktopLanguage();
  return lang.empty() ? "auto" : lang;
}

}  // namespace tarnwick::serve
