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

std::string pageLanguage() {
  config::MigrateLegacyIfNeeded();
  auto cfg = config::Load();
  if (!cfg) return "auto";
  std::string lang = cfg->DesktopLanguage();
  return lang.empty() ? "auto" : lang;
}

}  // namespace tarnwick::serve
