// /language on the chat screen: shows the front end's language, stores a new one in the
// configuration file that is in use, and switches the message catalogue at once, so the
// confirmation itself is already in the new language. The controller is not rebuilt.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "cli/chat/args.h"
#include "cli/chat/dialog_row.h"
#include "cli/chat/model.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/save.h"
#include "config/setters.h"
#include "fileutil/path.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "i18n/messages.h"

namespace tarnwick::cli {

namespace {

// The single usage text, returned as the error of normalizeLanguageArg for any word it does not
// know.
constexpr std::string_view kLanguageUsage = "usage: /language auto|en|zh";

}  // namespace

// Trims and lowercases the argument, then maps it to a stored code. An empty string means
// automatic detection, and "en" or "zh" fix the language. For example, " English " gives "en",
// "detect" gives "", and "fr" gives the usage error.
std::expected<std::string, base::Error> chatTUI::normalizeLanguageArg(std::string_view arg) {
  const std::string a = base::ToLower(base::TrimSpace(arg));
  if (a.empty() || a == "auto" || a == "detect" || a == "default") return std::string();
  if (a == "en" || a == "english") return std::string("en");
  if (a == "zh" || a == "cn" || a == "chinese" || a == "中文") return std::string("zh");
  return std::unexpected(base::NewError(std::string(kLanguageUsage)));
}

// Builds one row per choice. The configured row gets a bullet and the "current" label, and the
// auto row also shows the detected language when it is current. Codes are padded to 6 columns so
// the labels line up.
std::string chatTUI::describeLanguages(std::string_view configured, std::string_view detected) {
  const auto& msg = i18n::Active();
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"auto", msg.ArgLanguageAuto}, {"en", msg.ArgLanguageEn}, {"zh", msg.ArgLanguageZh}};
  std::string out;
  for (const auto& [code, text] : rows) {
    // The auto row is marked only when configured is the literal "auto". runLanguageSubcommand
    // turns an empty setting into "auto" before calling here.
    const bool current = code == configured;
    std::string label(text);
    if (current) label += " · " + std::string(msg.ArgThemeCurrent);
    if (current && code == "auto") label += " · " + std::string(detected);
    if (!out.empty()) out += '\n';
    out += std::string(current ? "• " : "  ") + padRunes(code, 6) + " " + label;
  }
  return out;
}

// Makes each path absolute and then cleans it, so "./x" and the same file given absolutely compare
// equal. If absolute fails, the path is cleaned as given. Symbolic links are not resolved.
bool chatTUI::sameConfigPath(const std::string& a, const std::string& b) {
  auto norm = [](const std::string& p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    return fileutil::CleanPath(ec ? p : abs.string());
  };
  return norm(a) == norm(b);
}

// Returns success without writing when there is no user path, when the user file is the file just
// saved, when the user file is absent, or when it holds no language. Otherwise it sets that file's
// language to "auto" and saves it.
base::Status chatTUI::clearUserLanguageOverride(const std::string& savedPath) {
  const std::string user = config::UserConfigPath();
  if (user.empty() || sameConfigPath(user, savedPath)) return {};
  std::error_code ec;
  const bool exists = std::filesystem::exists(user, ec);
  // A failed existence check is reported as an error, not treated as a missing file.
  if (ec) return std::unexpected(base::NewError(ec.message()));
  if (!exists) return {};
  config::Config cfg = config::LoadForEdit(user);
  if (base::TrimSpace(cfg.Language).empty()) return {};
  if (auto st = config::SetLanguage(cfg, "auto"); !st) return st;
  return config::SaveTo(cfg, user);
}

void chatTUI::runLanguageSubcommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() < 2) {
    auto cfg = config::Load();
    if (!cfg) {
      notice("language: " + cfg.error().message());
      return;
    }
    // An empty setting is shown as "auto", so the auto row is marked.
    const std::string configured = base::TrimSpace(cfg->Language).empty() ? "auto" : cfg->Language;
    // Detection is given "" for auto, so it chooses by itself.
    const std::string detected = i18n::DetectLanguage(configured == "auto" ? "" : configured);
    const auto& msg = i18n::Active();
    notice(std::string(msg.LanguageHeader) + "\n" + describeLanguages(configured, detected) + "\n" +
           std::string(msg.LanguageHint));
    return;
  }
  if (words.size() > 2) {
    notice(i18n::Active().LanguageHint);
    return;
  }
  auto code = normalizeLanguageArg(words[1]);
  if (!code) {
    notice(code.error().message());
    return;
  }
  // The configuration file found for the current directory is used first; the user file is the
  // fallback.
  std::string path = config::SourcePathForRoot(".");
  if (path.empty()) path = config::UserConfigPath();
  if (path.empty()) {
    notice("language: cannot resolve config path");
    return;
  }
  config::Config cfg = config::LoadForEdit(path);
  if (auto st = config::SetLanguage(cfg, *code); !st) {
    notice("language: " + st.error().message());
    return;
  }
  if (auto st = config::SaveTo(cfg, path); !st) {
    notice("language: " + st.error().message());
    return;
  }
  // Only an empty code, meaning auto, also clears the user file's setting.
  if (code->empty()) {
    if (auto st = clearUserLanguageOverride(path); !st) {
      notice("language: " + st.error().message());
      return;
    }
  }
  const std::string effective = i18n::DetectLanguage(*code);
  // The confirmation names the stored choice ("auto" when empty) and the language it resolves to.
  // It is formatted after the save, using the catalogue then active.
  notice(i18n::Format(i18n::Active().LanguageChangedFmt, code->empty() ? "auto" : *code, effective));
}

}  // namespace tarnwick::cli
