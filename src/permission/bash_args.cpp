#include "permission/bash_args.h"

#include <optional>

#include "base/text.h"
#include "permission/option_words.h"

namespace tarnwick::permission {
namespace {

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

// go vet's analyzers: each can be switched on or off ("-printf=false"), some take dotted
// settings ("-printf.funcs=Logf"). None of them writes or runs anything.
constexpr std::string_view kVetAnalyzers[] = {
    "appends",      "asmdecl",       "assign",       "atomic",
    "bools",        "buildtag",      "cgocall",      "composites",
    "copylocks",    "defers",        "directive",    "errorsas",
    "framepointer", "hostport",      "httpresponse", "ifaceassert",
    "loopclosure",  "lostcancel",    "nilfunc",      "printf",
    "shift",        "sigchanyzer",   "slog",         "stdmethods",
    "stdversion",   "stringintconv", "structtag",    "testinggoroutine",
    "tests",        "timeformat",    "unmarshal",    "unreachable",
    "unsafeptr",    "unusedresult",  "waitgroup"};

bool vetAnalyzerFlag(std::string_view name) {
  std::string_view analyzer = name.substr(0, name.find('.'));
  for (std::string_view a : kVetAnalyzers) {
    if (a == analyzer) return true;
  }
  return false;
}

// go: only flags known to change nothing. Build flags such as -gcflags, -ldflags,
// -toolexec, -compiler, -overlay or -pgo can write files, load plugins or run programs,
// and -mod=mod or -modfile rewrite go.mod; every flag not listed counts as unsafe.
bool goReadOnly(std::string_view sub, Words args) {
  if (sub == "env") return goFlagsKnown(args, {"json", "changed"});  // not -w, -u
  if (sub == "version") return goFlagsKnown(args, {"m", "v", "json"});
  if (sub == "doc") return goFlagsKnown(args, {"all", "c", "cmd", "short", "src", "u"});
  if (sub == "list") {
    return goFlagsKnown(args, {"e", "f", "json", "m", "deps", "test", "find", "u", "versions",
                               "retracted", "tags", "n", "x", "v"});
  }
  return goFlagsKnown(args, {"n", "x", "v", "tags", "json", "c"}, vetAnalyzerFlag);  // vet
}

// test and [: -v and -R take a variable name, and bash evaluates an array subscript in
// it ("a[...]"), running what the subscript expands to. A word that may become an option
// (a glob or an expansion) may also become -v, and a glob may name a file such as
// "a[$(cmd)]", so those count too.
bool testReadOnly(Words args) {
  bool takesName = false;
  bool mayTakeName = false;
  for (const ShellWord& w : args) {
    takesName = takesName || w.value == "-v" || w.value == "-R";
    mayTakeName = mayTakeName || w.mayBeOption();
  }
  if (!takesName && !mayTakeName) return true;
  for (const ShellWord& w : args) {
    if (w.value.find('[') != std::string::npos || w.globs) return false;
    if (takesName && !w.literal()) return false;
  }
  return true;
}

// printf -v assigns the output to a variable (a subscript is evaluated, and PATH or HOME
// of a shell could be changed). Options are only read before the format.
bool printfReadOnly(Words args) {
  if (args.empty()) return true;
  return !args[0].mayBeOption() && !args[0].value.starts_with("-v");
}

// less: a key file (-k, --lesskey-file, --lesskey-src, --lesskey-content) may set
// LESSOPEN, a command less then runs; -o/-O (--log-file, --LOG-FILE) write a file. Long
// names may be shortened and written in either case; -p, -P, -t and -T take the rest of
// their word as a value.
bool lessReadOnly(Words args) {
  return !gnuOptionUnsafe(args, "", {"lesskey-file", "lesskey-src", "lesskey-content", "log-file"},
                          true) &&
         !shortOptionUnsafe(args, "koO", "pPtT");
}

// ps: a BSD-style word (no dash) holding "e" adds every process's environment to the
// listing. "-e" (all processes) is a different option. Values of options that take one
// are skipped, so "ps -C sleep" or "ps -o user" is not read as BSD letters.
bool psReadOnly(Words args) {
  static constexpr std::string_view kDashValued = "CGgOopqstuU";
  static constexpr std::string_view kBsdValued = "OopqtUk";
  const Names kLongValued = {"cols",   "columns", "width", "rows",      "lines", "sort",
                             "format", "pid",     "ppid",  "quick-pid", "sid",   "tty",
                             "user",   "User",    "group", "Group",     "help"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& v = args[i].value;
    if (v.starts_with("--")) {
      if (v.find('=') == std::string::npos && contains(kLongValued, longName(v))) ++i;
    } else if (v.starts_with('-')) {
      if (v.size() > 1 && v.find_first_of(kDashValued, 1) == v.size() - 1) ++i;
    } else {
      for (size_t j = 0; j < v.size(); ++j) {
        if (v[j] == 'e') return false;
        if (kBsdValued.find(v[j]) == std::string_view::npos) continue;
        if (j == v.size() - 1) ++i;  // the value is the next word
        break;
      }
    }
  }
  return true;
}

bool commandReadOnly(std::string_view command, Words args) {
  if (command == "sed") return SedArgs(args).readOnly();
  if (command == "find") return !findUnsafe(args);
  if (command == "sort") return !gnuOptionUnsafe(args, "o", {"output", "compress-program"});
  if (command == "uniq") return uniqReadOnly(args);
  if (command == "rg") return !gnuOptionUnsafe(args, "", {"pre", "hostname-bin"});
  if (command == "info") return !gnuOptionUnsafe(args, "o", {"output", "dribble"});
  if (command == "less") return lessReadOnly(args);
  if (command == "file") return !gnuOptionUnsafe(args, "C", {"compile"});  // writes x.mgc
  if (command == "ps") return psReadOnly(args);
  return true;
}

bool hasArgumentRules(std::string_view command, std::string_view sub) {
  if (sub.empty()) {
    return contains({"sed", "find", "sort", "uniq", "rg", "info", "less", "file", "ps"}, command);
  }
  return contains({"git", "go", "npm", "cargo", "docker", "kubectl"}, command);
}

}  // namespace

bool argumentsKeepReadOnly(std::string_view command, std::string_view subcommand, Words args) {
  if (argumentsRevealSecrets(command, args)) return false;
  if (command == "test" || command == "[") return testReadOnly(args);
  if (command == "printf") return printfReadOnly(args);
  if (!hasArgumentRules(command, subcommand)) return true;
  if (anyMayBeOption(args)) return false;
  if (subcommand.empty()) return commandReadOnly(command, args);
  if (command == "git") return gitReadOnly(subcommand, args);
  if (command == "go") return goReadOnly(subcommand, args);
  if (command == "npm" && subcommand == "audit" && anyWordIs(args, {"fix"})) {
    return false;  // npm audit fix changes the dependencies
  }
  return networkOptionsKeepReadOnly(command, subcommand, args);
}

}  // namespace tarnwick::permission
