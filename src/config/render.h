// The commented TOML text of a configuration record: every configuration file the program
// writes comes from here. Each key sits on its own line with an explanatory comment, and an
// unset key is written as a commented example, so that the file documents every setting.
// The text is valid TOML that reads back to the record it was rendered from, apart from the
// values the layout writes normalised (themes, modes, depths, the proxy type ...).
//
// Pure functions: nothing here touches a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/trace.h"

namespace tarnwick::config {

/// The document for scope "user" (the per-user config.toml), "project" (every other file)
/// or "full" (any other text): the record rendered whole, as the layout gives it. An absent
/// record renders the defaults.
std::string RenderTOMLForScope(const Config* cfg, std::string_view scope);
inline std::string RenderTOMLForScope(const Config& cfg, std::string_view scope) {
  return RenderTOMLForScope(&cfg, scope);
}

/// What a save of one project file may write, for a record a load traced.
struct ProjectFileView {
  /// The values to write: the record with the trust gate's held-back values put back and
  /// every list of tables or map cut down to the entries the file gave or the caller changed.
  Config record;
  /// The record as loaded: a key whose value equals it and that the file did not give is
  /// written in its commented form.
  const Config* baseline = nullptr;
  /// The keys the file gave (nullptr: none).
  const KeyTree* given = nullptr;
  /// Whether the [[providers]] and [[bot.connections]] lists are written at all.
  bool providers = false;
  bool connections = false;
};

/// The scope-"project" document of a traced record: header and config_version always, each
/// other key's value line only when the file gave the key or it changed since the load.
std::string renderProjectFile(const ProjectFileView& view);

/// TOML basic string: \b \t \n \f \r \" \\ escaped, other control characters and every
/// character that is not printable as \uXXXX (\UXXXXXXXX above U+FFFF); each invalid
/// UTF-8 byte becomes U+FFFD.
std::string tomlQuote(std::string_view s);
/// The body of a multi-line basic string that reads back as s (invalid UTF-8 aside): s
/// itself unless it holds a backslash, a run of three or more double quotes, a double quote
/// at its end, a carriage return or a control character other than tab and line feed,
/// which are escaped.
std::string tomlMultiline(std::string_view s);
/// Whether the TOML writer keeps r as it is (Unicode categories L, M, N, P, S and U+0020).
bool tomlPrintable(char32_t r);

/// A float setting: the shortest plain decimal that reads back as v, with ".0" when it has
/// no "."; inf, -inf and nan for the non-finite values.
std::string formatFloat(double v);
/// A price: the shortest decimal that reads back as v, in exponent form (1e+06, 1.5e-05)
/// when the decimal exponent is below -4 or at least 6; inf, -inf and nan as in formatFloat.
std::string formatPrice(double v);

/// ["a", "b"]; [] when empty.
std::string renderStringArray(const std::vector<std::string>& items);
/// { a = "1", "a.b" = "2" } with the keys in byte order.
std::string renderStringMap(const StringMap& m);
/// key bare when isBareTOMLKey holds, else quoted.
std::string renderTOMLKeyPart(std::string_view key);
/// Not empty and only ASCII letters, digits, "-" and "_".
bool isBareTOMLKey(std::string_view key);
/// "name = [rules]\n", or "# name = example\n" for an empty list.
std::string renderRuleList(std::string_view name, const std::vector<std::string>& rules,
                           std::string_view example);
/// The credential's set fields as an inline table (account_id, app_id, app_secret_env,
/// token_env); "" when none is set.
std::string renderBotCredential(const BotConnectionCredential& c);
/// [{ remote_id = ..., session_id = ... }, ...] with the optional keys when set.
std::string renderBotSessionMappings(const std::vector<BotConnectionSessionMapping>& mappings);
/// Appends the [lsp] part to doc.
void renderLSPConfig(std::string& doc, bool enabled,
                     const std::map<std::string, LSPServer>& servers);

}  // namespace tarnwick::config
