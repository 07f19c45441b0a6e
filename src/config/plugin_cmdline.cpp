// Splitting a pasted MCP command line. Only lines that start with a quote or name a known
// runner are split, so that an unquoted program path with spaces stays one command.
#include "config/plugin_cmdline.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace tarnwick::config {

namespace {

// Compared against the lower-cased last path element with Windows launcher suffixes stripped, so
// "C:\Tools\NPX.CMD" counts as npx.
constexpr std::array<std::string_view, 17> kCommandRunners = {
    "go",   "py",   "uv",   "bun",  "cmd",    "npm",    "npx",     "uvx",        "deno",
    "node", "pnpm", "pwsh", "yarn", "docker", "python", "python3", "powershell",
};

constexpr std::array<std::string_view, 4> kRunnerSuffixes = {".exe", ".cmd", ".bat", ".ps1"};

// Only ASCII white space opens the split path; the splitter itself cuts wherever base::IsSpace
// says so.
bool hasLineSpace(std::string_view s) { return s.find_first_of(" \t\r\n") != s.npos; }

bool isQuote(char c) { return c == '"' || c == '\''; }

}  // namespace

// Backslashes count as slashes and trailing slashes are dropped: "C:\tools\npx.cmd" gives
// "npx.cmd", "dir/" gives "dir", an empty path gives ".", and "///" stays "/".
std::string commandBase(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool knownMCPCommandRunner(std::string_view word) {
  std::string base = base::ToLower(commandBase(word));
  // Suffixes are tested in array order on the shrinking name, so "node.ps1.exe" loses ".exe" and
  // then ".ps1".
  for (std::string_view suffix : kRunnerSuffixes) {
    if (base.ends_with(suffix)) base.resize(base.size() - suffix.size());
  }
  return std::find(kCommandRunners.begin(), kCommandRunners.end(), base) != kCommandRunners.end();
}

bool shouldSplitPluginCommand(std::string_view line, std::string_view first) {
  std::string_view lead = line;
  // Leading white space is skipped rune by rune, so a quote after multi-byte white space is still
  // found.
  while (!lead.empty()) {
    base::DecodedRune r = base::DecodeRune(lead);
    if (!base::IsSpace(r.rune)) break;
    lead.remove_prefix(r.size);
  }
  if (!lead.empty() && isQuote(lead.front())) return true;
  return knownMCPCommandRunner(first);
}

// A quote may open mid-word and joins with what surrounds it: ab"c d"e is the single word "abc
// de". A lone "" yields an empty word, because opening a quote starts a word. Inside one kind of
// quote the other kind is kept literally.
std::optional<std::vector<std::string>> splitPluginCommandLine(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune r = base::DecodeRune(text, i);
    std::string_view bytes = text.substr(i, r.size);
    i += r.size;
    if (quote == 0 && base::IsSpace(r.rune)) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (quote == 0 && isQuote(bytes.front())) {
      quote = bytes.front();
      inWord = true;
    } else if (quote != 0 && bytes.front() == quote) {
      quote = 0;
    } else {
      // Kept byte for byte, so that an invalid sequence reaches the program unchanged.
      word.append(bytes);
      inWord = true;
    }
  }
  // An unbalanced quote rejects the whole line, and the caller then keeps the command unsplit.
  if (quote != 0) return std::nullopt;
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::string pluginEntryTransport(const PluginEntry& entry) {
  std::string t = base::ToLower(base::TrimSpace(entry.Type));
  // Empty and "stdio" both mean a subprocess; "SSE" comes back as "sse", and any other type is
  // returned trimmed and lower-cased.
  if (t.empty() || t == "stdio") return "stdio";
  if (t == "http" || t == "streamable-http") return "http";
  return t;
}

NormalizedPlugin NormalizePluginCommandLine(PluginEntry entry) {
  std::string line(base::TrimSpace(entry.Command));
  entry.Command = line;
  // Returned unsplit but trimmed: a non-stdio server, an entry that already has args, or a line
  // without ASCII white space.
  if (pluginEntryTransport(entry) != "stdio" || !entry.Args.empty() || !hasLineSpace(line)) {
    return {std::move(entry), false};
  }
  auto words = splitPluginCommandLine(line);
  // "npx -y pkg" splits into npx and [-y, pkg]. "/opt/My Tools/server" gives two words, but
  // "/opt/My" is not a runner and no quote leads, so it stays whole.
  if (!words || words->size() < 2 || !shouldSplitPluginCommand(line, words->front())) {
    return {std::move(entry), false};
  }
  entry.Command = std::move(words->front());
  entry.Args.assign(std::make_move_iterator(words->begin() + 1),
                    std::make_move_iterator(words->end()));
  return {std::move(entry), true};
}

}  // namespace tarnwick::config
