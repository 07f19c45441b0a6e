#include "permission/bash_args.h"

#include <initializer_list>
#include <optional>

#include "base/text.h"

namespace tarnwick::permission {
namespace {

using Words = std::span<const ShellWord>;
using Names = std::initializer_list<std::string_view>;

bool contains(Names names, std::string_view s) {
  for (std::string_view n : names) {
    if (n == s) return true;
  }
  return false;
}

// True when bash may still turn one of the words into an option.
bool anyMayBeOption(Words args) {
  for (const ShellWord& w : args) {
    if (w.mayBeOption()) return true;
  }
  return false;
}

// The name of a "--name" or "--name=value" word; empty for other words and for "--".
std::string_view longName(std::string_view word) {
  if (!word.starts_with("--")) return {};
  std::string_view name = word.substr(2);
  return name.substr(0, name.find('='));
}

// GNU-style options: short letters may be bundled ("-ro out" is "-r -o out") and long
// options may be shortened to any prefix ("--out=x" is "--output=x"). Any bundle holding
// an unsafe letter, and any long name that is a prefix of an unsafe one, counts.
bool gnuOptionUnsafe(Words args, std::string_view shortUnsafe, Names longUnsafe) {
  for (const ShellWord& w : args) {
    const std::string& v = w.value;
    if (v.starts_with("--")) {
      std::string_view name = longName(v);
      if (name.empty()) continue;
      for (std::string_view unsafe : longUnsafe) {
        if (unsafe.starts_with(name)) return true;
      }
    } else if (v.size() > 1 && v[0] == '-' &&
               v.find_first_of(shortUnsafe, 1) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Go's flag syntax: "-name", "--name", either with "=value"; names are never shortened.
bool goFlagUnsafe(Words args, Names unsafe) {
  for (const ShellWord& w : args) {
    std::string_view v = w.value;
    if (!v.starts_with('-')) continue;
    v.remove_prefix(v.starts_with("--") ? 2 : 1);
    if (contains(unsafe, v.substr(0, v.find('=')))) return true;
  }
  return false;
}

// Sub-command words such as "fix" or "expire", in any case.
bool anyWordIs(Words args, Names words) {
  for (const ShellWord& w : args) {
    if (contains(words, base::AsciiLower(w.value))) return true;
  }
  return false;
}

// find's actions that delete, run programs or write files.
bool findUnsafe(Words args) {
  for (const ShellWord& w : args) {
    const std::string& v = w.value;
    if (v == "-exec" || v == "-execdir" || v == "-delete" || v == "-fls") return true;
    if (v.starts_with("-fprint") || v.starts_with("-ok")) return true;
  }
  return false;
}

// uniq writes its output to a second operand.
bool uniqReadOnly(Words args) {
  static constexpr std::string_view kValued = "fsw";
  const Names kLongValued = {"skip-fields", "skip-chars", "check-chars"};
  const Names kLongAll = {"all-repeated",    "count",       "repeated",   "group",
                          "ignore-case",     "skip-fields", "skip-chars", "unique",
                          "zero-terminated", "check-chars", "help",       "version"};
  int operands = 0;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& v = args[i].value;
    if (options && v == "--") {
      options = false;
    } else if (options && v.starts_with("--")) {
      // A value in the next word only for an unambiguous valued option without "=".
      std::string_view name = longName(v);
      int matches = 0;
      bool valued = false;
      for (std::string_view o : kLongAll) {
        if (o == name) {
          matches = 1;
          valued = contains(kLongValued, o);
          break;
        }
        if (o.starts_with(name)) {
          ++matches;
          valued = contains(kLongValued, o);
        }
      }
      if (matches == 1 && valued && v.find('=') == std::string::npos) ++i;
    } else if (options && v.size() > 1 && v[0] == '-') {
      size_t at = v.find_first_of(kValued, 1);
      if (at == v.size() - 1) ++i;  // the value is the next word
    } else {
      if (!args[i].literal()) return false;  // bash decides how many operands there are
      ++operands;
    }
  }
  return operands <= 1;
}

enum class SedOpt { kFlag, kValue, kScript, kUnsafe };

struct SedLong {
  std::string_view name;
  SedOpt kind;
};

constexpr SedLong kSedLong[] = {
    {"expression", SedOpt::kScript},
    {"file", SedOpt::kUnsafe},
    {"in-place", SedOpt::kUnsafe},
    {"line-length", SedOpt::kValue},
    {"null-data", SedOpt::kFlag},
    {"zero-terminated", SedOpt::kFlag},
    {"debug", SedOpt::kFlag},
    {"posix", SedOpt::kFlag},
    {"quiet", SedOpt::kFlag},
    {"silent", SedOpt::kFlag},
    {"regexp-extended", SedOpt::kFlag},
    {"separate", SedOpt::kFlag},
    {"sandbox", SedOpt::kFlag},
    {"unbuffered", SedOpt::kFlag},
    {"binary", SedOpt::kFlag},
    {"follow-symlinks", SedOpt::kFlag},
    {"help", SedOpt::kFlag},
    {"version", SedOpt::kFlag},
};

// Resolves a long option as getopt does (exact name or unique prefix); nothing for an
// unknown or ambiguous name, which sed rejects and we do not guess at.
std::optional<SedOpt> sedLongOption(std::string_view name) {
  std::optional<SedOpt> found;
  int matches = 0;
  for (const SedLong& o : kSedLong) {
    if (o.name == name) return o.kind;
    if (!name.empty() && o.name.starts_with(name)) {
      ++matches;
      found = o.kind;
    }
  }
  return matches == 1 ? found : std::nullopt;
}

// sed: no in-place editing, no script files (unseen), and every script free of commands
// that write files or run programs. Options are only accepted when known, because a
// misread option value would shift which word is the script.
class SedArgs {
 public:
  explicit SedArgs(Words args) : args_(args) {}

  bool readOnly() {
    for (i_ = 0; i_ < args_.size(); ++i_) {
      if (!word()) return false;
    }
    if (!sawScriptOption_ && firstOperand_) {
      if (!firstOperand_->literal()) return false;
      scripts_.push_back(firstOperand_->value);
    }
    for (std::string_view s : scripts_) {
      if (!sedScriptIsReadOnly(s)) return false;
    }
    return true;
  }

 private:
  bool word() {
    const std::string& v = args_[i_].value;
    if (!options_ || v == "-" || !v.starts_with('-')) {
      if (!firstOperand_) firstOperand_ = &args_[i_];
      return true;
    }
    if (v == "--") {
      options_ = false;
      return true;
    }
    if (v.starts_with("--")) return longOption(v);
    return shortOptions(v);
  }

  bool longOption(std::string_view v) {
    auto kind = sedLongOption(longName(v));
    if (!kind || *kind == SedOpt::kUnsafe) return false;
    if (*kind == SedOpt::kFlag) return true;
    size_t eq = v.find('=');
    if (eq != std::string_view::npos) return addValue(*kind, v.substr(eq + 1));
    return nextValue(*kind);
  }

  bool shortOptions(std::string_view v) {
    for (size_t j = 1; j < v.size(); ++j) {
      char c = v[j];
      if (std::string_view("nrEsuzb").find(c) != std::string_view::npos) continue;
      SedOpt kind;
      if (c == 'e') {
        kind = SedOpt::kScript;
      } else if (c == 'l') {
        kind = SedOpt::kValue;
      } else {
        return false;  // -i and -f, and letters sed does not know
      }
      if (j + 1 < v.size()) return addValue(kind, v.substr(j + 1));
      return nextValue(kind);
    }
    return true;
  }

  bool nextValue(SedOpt kind) {
    if (++i_ >= args_.size()) return false;
    if (!args_[i_].literal()) return false;
    return addValue(kind, args_[i_].value);
  }

  bool addValue(SedOpt kind, std::string_view value) {
    if (kind == SedOpt::kScript) {
      sawScriptOption_ = true;
      scripts_.emplace_back(value);
    }
    return true;
  }

  Words args_;
  size_t i_ = 0;
  bool options_ = true;
  bool sawScriptOption_ = false;
  const ShellWord* firstOperand_ = nullptr;
  std::vector<std::string_view> scripts_;
};

bool gitReadOnly(std::string_view sub, Words args) {
  if (sub == "tag") return args.empty();  // any argument creates, deletes or signs tags
  if (sub == "reflog" && anyWordIs(args, {"expire", "delete", "drop"})) return false;
  if (sub == "grep") return !gnuOptionUnsafe(args, "O", {"output", "open-files-in-pager"});
  return !gnuOptionUnsafe(args, "", {"output"});
}

bool goReadOnly(std::string_view sub, Words args) {
  if (sub == "env") return !goFlagUnsafe(args, {"w", "u"});
  if (sub == "vet") return !goFlagUnsafe(args, {"vettool", "toolexec"});
  if (sub == "list") return !goFlagUnsafe(args, {"toolexec"});
  return true;
}

bool commandReadOnly(std::string_view command, Words args) {
  if (command == "sed") return SedArgs(args).readOnly();
  if (command == "find") return !findUnsafe(args);
  if (command == "sort") return !gnuOptionUnsafe(args, "o", {"output", "compress-program"});
  if (command == "uniq") return uniqReadOnly(args);
  if (command == "rg") return !gnuOptionUnsafe(args, "", {"pre", "hostname-bin"});
  if (command == "info") return !gnuOptionUnsafe(args, "o", {"output", "dribble"});
  return true;
}

bool hasArgumentRules(std::string_view command, std::string_view sub) {
  if (sub.empty()) return contains({"sed", "find", "sort", "uniq", "rg", "info"}, command);
  return command == "git" || command == "go" || (command == "npm" && sub == "audit");
}

}  // namespace

bool argumentsKeepReadOnly(std::string_view command, std::string_view subcommand, Words args) {
  if (!hasArgumentRules(command, subcommand)) return true;
  if (anyMayBeOption(args)) return false;
  if (subcommand.empty()) return commandReadOnly(command, args);
  if (command == "git") return gitReadOnly(subcommand, args);
  if (command == "go") return goReadOnly(subcommand, args);
  return !anyWordIs(args, {"fix"});  // npm audit fix changes the dependencies
}

}  // namespace tarnwick::permission
