#include "outputstyle/outputstyle.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "config/paths.h"
#include "fileutil/path.h"
#include "fileutil/read.h"
#include "frontmatter/frontmatter.h"
#include "skill/skill_file.h"

namespace tarnwick::outputstyle {
namespace {

// A style is a short instruction text; larger files are not styles.
constexpr size_t kMaxStyleFileBytes = 1 << 20;

constexpr std::string_view kExplanatory =
    "Communication style — Explanatory: while you work, surface the reasoning behind "
    "non-obvious implementation choices. After a substantive change, add a short \"## Insight\" "
    "note naming the key trade-off or why an alternative was rejected. Teach the why, briefly; "
    "do not narrate the obvious.";

constexpr std::string_view kLearning =
    "Communication style — Learning: work with the user instead of doing everything yourself. "
    "At meaningful implementation decisions, pause and let the user decide. For the most "
    "instructive pieces, write the surrounding code and leave a small, clearly marked "
    "`TODO(human)` stub with a one-line description of what to implement, then ask the user to "
    "complete it before you go on.";

constexpr std::string_view kConcise =
    "Communication style — Concise: no preamble or postamble and no restating of the request. "
    "Prefer code and short bullets over paragraphs, and use the fewest words that stay clear. Skip "
    "pleasantries and recaps.";

OutputStyle builtin(std::string_view name, std::string_view description, std::string_view body) {
  return OutputStyle{
      std::string(name), std::string(description), std::string(body), true, true, ""};
}

std::string lower(std::string_view s) { return base::ToLower(s); }

std::optional<OutputStyle> parseFile(const std::string& path, std::string_view fileName) {
  auto content = fileutil::ReadRegularFile(path, kMaxStyleFileBytes);
  if (!content || content->Truncated) return std::nullopt;
  frontmatter::Document doc = frontmatter::Split(content->Text);
  OutputStyle s;
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.Meta.find(key);
    if (it == doc.Meta.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  s.Name = value("name").value_or(std::string(fileName.substr(0, fileName.size() - 3)));
  s.Description = value("description").value_or("");
  s.Body = std::string(base::TrimSpace(doc.Body));
  if (s.Body.empty()) return std::nullopt;
  auto keep = value("keep-coding-instructions");
  s.KeepCoding = !keep || !isFalse(*keep);
  s.Builtin = false;
  s.Path = path;
  return s;
}

}  // namespace

bool isFalse(std::string_view value) {
  std::string v = base::AsciiLower(base::TrimSpace(value));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

std::vector<OutputStyle> builtinStyles() {
  return {
      builtin("explanatory", "Explain non-obvious implementation choices as you go", kExplanatory),
      builtin("learning", "Collaborate and leave TODO(human) stubs for the user to complete",
              kLearning),
      builtin("concise", "Terse replies: minimal prose, code and bullets only", kConcise)};
}

std::vector<std::string> Dirs() {
  std::vector<std::string> out;
  if (std::string home = config::HomeDir(); !home.empty()) {
    out = config::conventionSubdirsAsc(home, "output-styles");
  }
  for (std::string& d : config::conventionSubdirsAsc("", "output-styles"))
    out.push_back(std::move(d));
  return out;
}

std::vector<OutputStyle> List(const std::vector<std::string>& dirs) {
  std::map<std::string, OutputStyle> byName;
  for (OutputStyle& s : builtinStyles()) byName[lower(s.Name)] = std::move(s);
  for (const std::string& dir : dirs) {
    for (const skill::DirEntry& e : skill::listDir(dir)) {
      if (e.isDir || !e.name.ends_with(".md")) continue;
      if (auto s = parseFile(fileutil::JoinPath(dir, e.name), e.name)) {
        byName[lower(s->Name)] = std::move(*s);
      }
    }
  }
  std::vector<OutputStyle> out;
  for (auto& [key, s] : byName) out.push_back(std::move(s));
  std::sort(out.begin(), out.end(),
            [](const OutputStyle& a, const OutputStyle& b) { return a.Name < b.Name; });
  return out;
}

std::optional<OutputStyle> Resolve(std::string_view name, const std::vector<std::string>& dirs) {
  std::string want = lower(base::TrimSpace(name));
  if (want.empty() || want == "default") return std::nullopt;
  for (OutputStyle& s : List(dirs)) {
    if (lower(s.Name) == want) return std::move(s);
  }
  return std::nullopt;
}

std::string Apply(std::string_view base, const OutputStyle& style) {
  if (base::TrimSpace(style.Body).empty()) return std::string(base);
  if (style.KeepCoding && !base::TrimSpace(base).empty()) {
    return std::string(base) + "\n\n" + style.Body;
  }
  return style.Body;
}

}  // namespace tarnwick::outputstyle
