/*
 * Replaces ${NAME} and ${NAME:-default} references in configuration text with values from the
 * process environment, and collects the names such references use into a VarNames set. ExpandVars
 * scans left to right, copying the text between matches and substituting each match.
 * ExpandedPlugin applies it to a plugin's command, URL, arguments, env values and header values,
 * and leaves the other fields as copied.
 */
#include "config/expand.h"

#include <re2/re2.h>

#include "base/env.h"

namespace tarnwick::config {

namespace {

// Compiled once. Group 1 is the name, group 2 the whole ":-…" part and group 3 the default text
// after it.
const RE2& varPattern() {
  static const RE2 re(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)(:-([^}]*))?\})", RE2::Quiet);
  return re;
}

}  // namespace

std::string ExpandVars(std::string_view text) {
  // Text without "${" cannot match, so it is returned unchanged without running the regex.
  if (text.find("${") == std::string_view::npos) return std::string(text);
  const RE2& re = varPattern();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[4];
  std::string out;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 4)) {
    size_t start = groups[0].data() - text.data();
    out.append(text.substr(pos, start - pos));
    std::string value = base::env::Get(std::string(groups[1].data(), groups[1].size()));
    // Empty text from Get counts as no value. With X giving empty text, "${X:-d}" yields "d", and
    // "${X}" yields nothing.
    if (!value.empty()) {
      out += value;
    } else if (groups[2].data() != nullptr) {
      out.append(groups[3].data(), groups[3].size());
    }
    // A match is never empty: it holds at least "${" + a name + "}".
    pos = start + groups[0].size();
  }
  // Copies the tail after the last match, or all of the text when nothing matched.
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

void collectVarRefs(std::string_view text, VarNames& out) {
  if (text.find("${") == std::string_view::npos) return;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece name;
  while (RE2::FindAndConsume(&input, varPattern(), &name)) out.emplace(name.data(), name.size());
}

StringMap expandMap(const StringMap& m) {
  StringMap out;
  for (const auto& [k, v] : m) out.emplace(k, ExpandVars(v));
  return out;
}

PluginEntry ExpandedPlugin(const PluginEntry& p) {
  PluginEntry out = p;
  out.Command = ExpandVars(p.Command);
  out.URL = ExpandVars(p.URL);
  for (std::string& a : out.Args) a = ExpandVars(a);
  out.Env = expandMap(p.Env);
  out.Headers = expandMap(p.Headers);
  return out;
}

}  // namespace tarnwick::config
