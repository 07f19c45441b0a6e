/*
 * Parses the words after the server name's command into a plugin entry. The name comes first, then
 * flags, then either a stdio command with its arguments or a URL given by --http,
 * --streamable-http or --sse. A flag takes its value after "=" or from the next word. --env and
 * --header fill maps from KEY=VALUE pairs. The finished entry must have exactly one of a command
 * or a URL, and it is refused when findLiteralSecret reports a credential written in clear. Every
 * error begins with "mcp add: ".
 */
#include "cli/chat/mcp_add.h"

#include <fmt/format.h>

#include <map>
#include <string_view>

#include "base/text.h"
#include "installsource/secrets.h"

namespace tarnwick::cli {

namespace {

base::Error addError(std::string message) { return base::NewError("mcp add: " + message); }

// Stores "KEY=VALUE" of --env or --header into into; the key and value as written.
base::Status addPair(std::string_view flag, const std::string& value,
                     std::map<std::string, std::string>& into) {
  const size_t eq = value.find('=');
  // The key must be non-blank after trimming, but the value may be empty. For example, "A=" stores
  // A with an empty value, while "=x" is refused. A repeated key keeps its last value.
  if (eq == std::string::npos || base::TrimSpace(std::string_view(value).substr(0, eq)).empty()) {
    return std::unexpected(
        addError(fmt::format("{} expects KEY=VALUE, got {}", flag, base::GoQuote(value))));
  }
  into[value.substr(0, eq)] = value.substr(eq + 1);
  return {};
}

// The five flags that take a value.
bool knownFlag(std::string_view flag) {
  return flag == "--http" || flag == "--streamable-http" || flag == "--sse" || flag == "--env" ||
         flag == "--header";
}

base::Status applyFlag(std::string_view flag, const std::string& value,
                       config::PluginEntry& entry) {
  // A later URL flag replaces both the type and the URL set by an earlier one.
  if (flag == "--sse") {
    entry.Type = "sse";
    entry.URL = value;
  } else if (flag == "--http" || flag == "--streamable-http") {
    entry.Type = "http";
    entry.URL = value;
  } else if (flag == "--env") {
    return addPair(flag, value, entry.Env);
  } else {
    return addPair(flag, value, entry.Headers);
  }
  return {};
}

// One verdict for the finished entry: the first header, then env entry, that holds a
// credential in clear.
base::Status refuseLiteralSecret(const config::PluginEntry& entry) {
  auto found = installsource::findLiteralSecret(entry.Headers, entry.Env);
  if (!found) return {};
  // Any location other than "header" is reported as --env.
  const std::string flag = found->where == "header" ? "--header" : "--env";
  return std::unexpected(addError(fmt::format(
      "{} {} holds a literal secret; keep it in the credentials file or .env and reference "
      "it as ${{NAME}}",
      flag, found->key)));
}

}  // namespace

base::Status parseMCPAdd(const std::vector<std::string>& words, config::PluginEntry& entry) {
  if (words.empty()) return std::unexpected(addError("missing server name"));
  const std::string name(base::TrimSpace(words[0]));
  // A leading dash is refused so that a flag cannot be taken as the name.
  if (name.empty() || name.starts_with('-')) {
    return std::unexpected(addError(
        fmt::format("first argument must be the server name, got {}", base::GoQuote(words[0]))));
  }
  entry.Name = name;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    // The first word without a dash ends flag parsing: it becomes the command and every later
    // word, dashed or not, becomes an argument. For example, ["fs","--env","A=1","npx","-y","p"]
    // gives command npx, arguments ["-y","p"] and env A=1.
    if (!word.starts_with('-')) {
      entry.Command = word;
      entry.Args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    const size_t eq = word.find('=');
    // Without "=", npos makes substr take the whole word as the flag.
    const std::string flag = word.substr(0, eq);
    if (!knownFlag(flag)) {
      return std::unexpected(addError(fmt::format("unknown flag {}", base::GoQuote(word))));
    }
    std::string value;
    if (eq != std::string::npos) {
      value = word.substr(eq + 1);
    } else if (i + 1 < words.size()) {
      // The next word is taken as the value even when it starts with a dash.
      value = words[++i];
    } else {
      return std::unexpected(addError(fmt::format("{} needs a value", flag)));
    }
    if (auto st = applyFlag(flag, value, entry); !st) return st;
  }
  if (!entry.URL.empty() && !entry.Command.empty()) {
    return std::unexpected(addError("specify a command OR a --http/--sse URL, not both"));
  }
  if (entry.URL.empty() && entry.Command.empty()) {
    return std::unexpected(addError("need a command (stdio) or a --http/--sse URL"));
  }
  return refuseLiteralSecret(entry);
}

}  // namespace tarnwick::cli
