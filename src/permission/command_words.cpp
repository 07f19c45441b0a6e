#include "permission/command_words.h"

#include <algorithm>
#include <span>

#include "permission/option_words.h"
#include "permission/permission_internal.h"

namespace tarnwick::permission {
namespace {

// sh -c inside xargs inside sh -c ... is read this many levels deep, no deeper.
constexpr int kMaxNesting = 8;

// Text that bash expands into code or words when it reads the line, or again later (test
// -v and printf -v evaluate a subscript such as 'a[$(cmd)]' even inside single quotes);
// "((" opens an arithmetic command, which evaluates the values of variables as code.
bool holdsSubstitution(std::string_view s) {
  for (std::string_view t : {"$(", "${", "$[", "`", "<(", ">(", "(("}) {
    if (s.find(t) != std::string_view::npos) return true;
  }
  return false;
}

// ---- Splitting the line into simple commands ------------------------------------------

// Cuts the line into simple commands, each a list of raw words (quotes still in place), and
// drops redirections with their targets and the bodies of here-documents. The raw words are
// then read by shellWords, which removes the quotes.
class LineSplitter {
 public:
  explicit LineSplitter(std::string_view s) : s_(s) {}

  std::optional<std::vector<std::vector<std::string>>> run() {
    while (pos_ < s_.size()) {
      if (!step()) return std::nullopt;
    }
    endCommand();
    return std::move(commands_);
  }

 private:
  enum class Next { kWord, kTarget, kHereDoc, kHereDocTabs };

  struct HereDoc {
    std::string delimiter;
    bool stripTabs;
    bool quoted;
  };

  bool step() {
    char c = s_[pos_];
    char next = pos_ + 1 < s_.size() ? s_[pos_ + 1] : '\0';
    if (c == ' ' || c == '\t') {
      endWord();
      ++pos_;
    } else if (c == '\n') {
      endCommand();
      ++pos_;
      return skipHereDocBodies();
    } else if (c == '#' && !inWord_) {
      while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
    } else if (c == '\\') {
      if (next == '\n') {
        pos_ += 2;  // a line continuation joins the two lines
      } else {
        take(pos_ + 1 < s_.size() ? 2 : 1);
      }
    } else if (c == '\'' || c == '"') {
      return quoted(c);
    } else if (c == '&' && next == '>') {
      endWord();
      pos_ += pos_ + 2 < s_.size() && s_[pos_ + 2] == '>' ? 3 : 2;
      next_ = Next::kTarget;
    } else if (c == '<' || c == '>') {
      redirection(c, next);
    } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
      endCommand();
      ++pos_;
    } else {
      take(1);
    }
    return true;
  }

  void take(size_t n) {
    word_.append(s_.substr(pos_, n));
    inWord_ = true;
    pos_ += n;
  }

  bool quoted(char q) {
    size_t end = pos_ + 1;
    while (end < s_.size() && s_[end] != q) {
      if (q == '"' && s_[end] == '\\') ++end;
      ++end;
    }
    if (end >= s_.size()) return false;  // unterminated
    take(end + 1 - pos_);
    return true;
  }

  // "2>", "{fd}<", ">>", ">|", ">&", "<&", "<>", "<<", "<<-", "<<<".
  void redirection(char c, char next) {
    // A file descriptor number or {name} written right before the operator is part of it.
    bool fd = inWord_ && (allDigits(word_) || braceName(word_));
    if (fd) {
      word_.clear();
      inWord_ = false;
    } else {
      endWord();
    }
    ++pos_;
    next_ = Next::kTarget;
    if (c == '<' && next == '<') {
      ++pos_;
      if (pos_ < s_.size() && s_[pos_] == '<') {
        ++pos_;  // a here-string: its word is text, not a command
      } else if (pos_ < s_.size() && s_[pos_] == '-') {
        ++pos_;
        next_ = Next::kHereDocTabs;
      } else {
        next_ = Next::kHereDoc;
      }
    } else if ((c == '>' && (next == '>' || next == '|' || next == '&')) ||
               (c == '<' && (next == '&' || next == '>'))) {
      ++pos_;
    }
  }

  static bool allDigits(std::string_view w) {
    for (char c : w) {
      if (!isDigit(c)) return false;
    }
    return !w.empty();
  }

  static bool braceName(std::string_view w) {
    if (w.size() < 3 || w.front() != '{' || w.back() != '}' || !isNameStart(w[1])) return false;
    for (char c : w.substr(1, w.size() - 2)) {
      if (!isNameChar(c)) return false;
    }
    return true;
  }

  void endWord() {
    if (!inWord_) return;
    if (next_ == Next::kHereDoc || next_ == Next::kHereDocTabs) {
      addHereDoc(word_, next_ == Next::kHereDocTabs);
    } else if (next_ == Next::kWord) {
      command_.push_back(std::move(word_));
    }
    next_ = Next::kWord;
    word_.clear();
    inWord_ = false;
  }

  void addHereDoc(std::string_view raw, bool stripTabs) {
    bool quoted = raw.find_first_of("'\"\\") != std::string_view::npos;
    auto words = shellWords(raw);
    std::string delimiter = words && words->size() == 1 ? (*words)[0].value : std::string(raw);
    hereDocs_.push_back({std::move(delimiter), stripTabs, quoted});
  }

  void endCommand() {
    endWord();
    next_ = Next::kWord;
    if (!command_.empty()) commands_.push_back(std::move(command_));
    command_.clear();
  }

  // The bodies of the here-documents opened on the line just ended: each runs to a line
  // equal to its delimiter (or to the end). Bash joins a body line ending in a backslash
  // with the next one when the delimiter is unquoted, which could hide the delimiter line
  // from this reading, so such a line makes the reading uncertain.
  bool skipHereDocBodies() {
    for (const HereDoc& doc : hereDocs_) {
      while (pos_ < s_.size()) {
        size_t end = s_.find('\n', pos_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view line = s_.substr(pos_, end - pos_);
        pos_ = end < s_.size() ? end + 1 : end;
        if (doc.stripTabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
        if (line == doc.delimiter) break;
        if (!doc.quoted && line.ends_with('\\')) return false;
      }
    }
    hereDocs_.clear();
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string word_;
  bool inWord_ = false;
  Next next_ = Next::kWord;
  std::vector<std::string> command_;
  std::vector<std::vector<std::string>> commands_;
  std::vector<HereDoc> hereDocs_;
};

// ---- Reading one simple command --------------------------------------------------------

// How a wrapper command reads its own options before the command it runs.
struct Wrapper {
  std::string_view name;
  std::string_view flags;     // short options without a value
  std::string_view valued;    // short options whose value is the rest of the word or the next
  std::string_view attached;  // short options whose optional value can only be attached
  std::initializer_list<std::string_view> longFlags;
  std::initializer_list<std::string_view> longValued;
  int operands = 0;           // words between the options and the command (timeout's duration)
  bool assignments = false;   // NAME=VALUE words may stand before the command
  std::string_view noRun;     // short options with which no command runs (command -v)
  bool needsCommand = false;  // without a command it runs a shell on its input (sudo -s)
};

const Wrapper kWrappers[] = {
    {.name = "builtin"},
    {.name = "busybox"},
    {.name = "command", .flags = "pvV", .noRun = "vV"},
    {.name = "doas", .flags = "Lns", .valued = "uC", .needsCommand = true},
    {.name = "env",
     .flags = "i0v",
     .valued = "uC",
     .longFlags = {"ignore-environment", "null", "debug", "help", "version", "block-signal",
                   "default-signal", "ignore-signal", "list-signal-handling"},
     .longValued = {"unset", "chdir"},
     .assignments = true},
    {.name = "exec", .flags = "cl", .valued = "a"},
    {.name = "nice",
     .flags = "0123456789",
     .valued = "n",
     .longFlags = {"help", "version"},
     .longValued = {"adjustment"}},
    {.name = "nohup", .longFlags = {"help", "version"}},
    {.name = "setsid", .flags = "cfw", .longFlags = {"ctty", "fork", "wait", "help", "version"}},
    {.name = "stdbuf",
     .valued = "ioe",
     .longFlags = {"help", "version"},
     .longValued = {"input", "output", "error"}},
    {.name = "sudo",
     .flags = "AbBEeHhiKklNnPSsVv",
     .valued = "CDgpRrTtUu",
     .longFlags = {"askpass", "background", "bell", "preserve-env", "edit", "set-home", "help",
                   "login", "remove-timestamp", "reset-timestamp", "list", "no-update",
                   "non-interactive", "preserve-groups", "stdin", "shell", "version", "validate"},
     .longValued = {"close-from", "chdir", "group", "host", "prompt", "chroot", "role",
                    "command-timeout", "type", "other-user", "user"},
     .assignments = true,
     .needsCommand = true},
    {.name = "time",
     .flags = "apqvV",
     .valued = "fo",
     .longFlags = {"append", "verbose", "portability", "quiet", "help", "version"},
     .longValued = {"format", "output"}},
    {.name = "timeout",
     .flags = "fpv",
     .valued = "ks",
     .longFlags = {"foreground", "preserve-status", "verbose", "help", "version"},
     .longValued = {"kill-after", "signal"},
     .operands = 1},
    {.name = "xargs",
     .flags = "0prtxo",
     .valued = "adEILnPs",
     .attached = "eil",
     .longFlags = {"null", "interactive", "no-run-if-empty", "verbose", "exit", "open-tty",
                   "show-limits", "help", "version", "eof", "replace", "max-lines"},
     .longValued = {"arg-file", "delimiter", "max-args", "max-procs", "max-chars",
                    "process-slot-var"}},
};

const Wrapper* wrapperNamed(std::string_view name) {
  for (const Wrapper& w : kWrappers) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

// True when bash may turn the word into other words: a parameter expansion, a pathname
// pattern or a brace expansion ("{a,b}", "{1..3}"; a bare "{}" stays as it is).
bool mayExpand(const ShellWord& w) {
  if (w.expands) return true;
  if (!w.globs) return false;
  if (w.value.find_first_of("*?[") != std::string::npos) return true;
  size_t open = w.value.find('{');
  if (open == std::string::npos) return false;
  std::string_view inside = std::string_view(w.value).substr(open);
  size_t close = inside.find('}');
  inside = inside.substr(0, close);
  return inside.find(',') != std::string_view::npos || inside.find("..") != std::string_view::npos;
}

// Reserved words that may stand before a command; they run nothing themselves.
bool isKeyword(std::string_view w) {
  return contains(
      {"!", "{", "}", "if", "then", "elif", "else", "fi", "do", "done", "while", "until", "esac"},
      w);
}

// NAME=value, NAME+=value, NAME[sub]=value.
bool isAssignment(std::string_view w) {
  if (w.empty() || !isNameStart(w[0])) return false;
  size_t i = 1;
  while (i < w.size() && isNameChar(w[i])) ++i;
  if (i < w.size() && w[i] == '[') {
    size_t close = w.find(']', i);
    if (close == std::string_view::npos) return false;
    i = close + 1;
  }
  if (i < w.size() && w[i] == '+') ++i;
  return i < w.size() && w[i] == '=';
}

// Builtins that run a text as code, load code, or evaluate variables as arithmetic (whose
// values can hold array subscripts that bash expands): what runs is not on the line.
bool runsTextAsCode(std::string_view name) {
  return contains({"eval", "source", ".", "trap", "alias", "bind", "complete", "compgen", "enable",
                   "fc", "let", "coproc", "mapfile", "readarray", "[["},
                  name);
}

// Builtins that take variable names, whose "a[...]" subscripts bash evaluates, or declare
// integer variables.
bool evaluatesNames(std::string_view name, Words args) {
  bool declares = contains({"declare", "typeset", "local", "export", "readonly"}, name);
  if (!declares && !contains({"test", "[", "printf", "read", "unset", "wait", "getopts"}, name)) {
    return false;
  }
  for (const ShellWord& w : args) {
    if (w.value.find('[') != std::string::npos) return true;
    if (declares && w.value.starts_with('-') && w.value.size() > 1) return true;
    if (name == "printf" && w.value.starts_with("-v")) return true;
  }
  return false;
}

class CommandReader {
 public:
  explicit CommandReader(std::vector<CommandWords>& out) : out_(out) {}

  // Reads one simple command; false when what runs cannot be known.
  bool read(Words w, int depth) {
    if (depth > kMaxNesting) return false;
    size_t p = 0;
    bool fromInput = false;  // behind xargs: input words join the command line
    for (;;) {
      auto start = skipPrefix(w, p);
      if (!start) return false;
      p = *start;
      if (p >= w.size()) return true;
      const ShellWord& cmd = w[p];
      if (!cmd.literal() || holdsSubstitution(cmd.value)) return false;
      std::string_view name = commandName(cmd.value);
      add(w.subspan(p), name);
      Words args = w.subspan(p + 1);
      if (name == "function") {  // "function NAME { ...": the body follows the name
        p += 2;
        continue;
      }
      if (contains({"for", "case", "select"}, name)) return true;  // a header, no command
      if (runsTextAsCode(name) || evaluatesNames(name, args)) return false;
      if (contains({"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "rbash"}, name)) {
        return shell(args, depth);
      }
      if (name == "find") return findExec(args, depth);
      const Wrapper* wrapper = wrapperNamed(name);
      if (!wrapper) return true;
      auto next = skipOptions(*wrapper, args);
      if (!next) return false;
      if (*next >= args.size()) {
        // Nothing is wrapped. Behind xargs the command comes from the input, which this
        // reading cannot see (xargs alone runs echo).
        return !wrapper->needsCommand && (!fromInput || name == "xargs");
      }
      fromInput = fromInput || name == "xargs";
      p += 1 + *next;
    }
  }

 private:
  // Steps over keywords and assignments; nothing when an assignment has a subscript,
  // which bash evaluates as arithmetic.
  static std::optional<size_t> skipPrefix(Words w, size_t p) {
    for (; p < w.size(); ++p) {
      std::string_view v = w[p].value;
      if (isAssignment(v)) {
        if (v.substr(0, v.find('=')).find('[') != std::string_view::npos) return std::nullopt;
      } else if (!isKeyword(v)) {
        break;
      }
    }
    return p;
  }

  void add(Words w, std::string_view name) {
    CommandWords c(w.begin(), w.end());
    c[0].value = std::string(name);
    out_.push_back(std::move(c));
  }

  // The index of the wrapped command within args (args.size() when there is none), or
  // nothing when an option is unknown or a word before the command may expand.
  static std::optional<size_t> skipOptions(const Wrapper& wr, Words args) {
    size_t p = 0;
    bool assigned = false;
    while (p < args.size()) {
      std::string_view v = args[p].value;
      if (v == "--") {
        ++p;
        break;
      }
      if (wr.assignments && isAssignment(v)) {
        if (v.find('[') != std::string_view::npos) return std::nullopt;
        assigned = true;
        ++p;
        continue;
      }
      if (assigned) break;  // after NAME=VALUE words only the command follows
      if (v == "-" && wr.name == "env") {
        ++p;
        continue;
      }
      if (v.size() < 2 || v[0] != '-') break;
      auto used = v.starts_with("--") ? longOption(wr, v) : shortOptions(wr, v);
      if (!used) return std::nullopt;
      if (*used == 0) return args.size();  // an option with which nothing runs
      p += *used;
    }
    p = std::min(p + wr.operands, args.size());
    // Any of these words could expand into other words, and so into another command.
    for (size_t i = 0; i < p; ++i) {
      if (mayExpand(args[i])) return std::nullopt;
    }
    return p;
  }

  // Words used by a "--name[=value]" option (1 or 2), resolving abbreviations as getopt does.
  static std::optional<size_t> longOption(const Wrapper& wr, std::string_view v) {
    std::string_view name = v.substr(2);
    bool hasValue = name.find('=') != std::string_view::npos;
    name = name.substr(0, name.find('='));
    int matches = 0;
    bool valued = false;
    for (auto [list, isValued] : {std::pair{wr.longFlags, false}, std::pair{wr.longValued, true}}) {
      for (std::string_view o : list) {
        if (o == name) return isValued && !hasValue ? 2 : 1;
        if (o.starts_with(name)) {
          ++matches;
          valued = isValued;
        }
      }
    }
    if (matches != 1) return std::nullopt;
    return valued && !hasValue ? 2 : 1;
  }

  // Words used by a "-abc" bundle (1 or 2; 0 when an option says nothing runs).
  static std::optional<size_t> shortOptions(const Wrapper& wr, std::string_view v) {
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (wr.noRun.find(c) != std::string_view::npos) return 0;
      if (wr.flags.find(c) != std::string_view::npos) continue;
      if (wr.attached.find(c) != std::string_view::npos) return 1;
      if (wr.valued.find(c) != std::string_view::npos) return i + 1 == v.size() ? 2 : 1;
      return std::nullopt;
    }
    return 1;
  }

  // sh -c TEXT: TEXT is read as a line of its own. A shell given no command text runs a
  // script file (which is no more visible than any program) or reads commands from its
  // input, which this reading cannot see.
  bool shell(Words args, int depth) {
    bool text = false, input = false;
    size_t p = 0;
    for (; p < args.size(); ++p) {
      if (!args[p].literal()) return false;
      std::string_view v = args[p].value;
      if (v == "--" || v == "-") {
        ++p;
        break;
      }
      if (v.starts_with("--")) {
        if (v == "--rcfile" || v == "--init-file") ++p;
        continue;
      }
      if (v.size() < 2 || (v[0] != '-' && v[0] != '+')) break;
      for (char c : v.substr(1)) {
        if (c == 'c') text = true;
        if (c == 's') input = true;
        if (c == 'o' || c == 'O') ++p;  // the option name is the next word
      }
    }
    if (text) {
      if (p >= args.size()) return false;  // the text would come from xargs' input
      if (!args[p].literal()) return false;
      auto inner = lineCommands(args[p].value, depth + 1);
      if (!inner) return false;
      for (CommandWords& c : *inner) out_.push_back(std::move(c));
      return true;
    }
    return !input && p < args.size();
  }

  // find ... -exec CMD ... ; (or +), also -execdir, -ok and -okdir.
  bool findExec(Words args, int depth) {
    for (size_t i = 0; i < args.size(); ++i) {
      if (!contains({"-exec", "-execdir", "-ok", "-okdir"}, args[i].value)) continue;
      size_t end = i + 1;
      while (end < args.size() && args[end].value != ";" && args[end].value != "+") ++end;
      if (!read(args.subspan(i + 1, end - i - 1), depth + 1)) return false;
      i = end;
    }
    return true;
  }

 public:
  static std::optional<std::vector<CommandWords>> lineCommands(std::string_view line, int depth);

 private:
  std::vector<CommandWords>& out_;
};

std::optional<std::vector<CommandWords>> CommandReader::lineCommands(std::string_view line,
                                                                     int depth) {
  if (depth > kMaxNesting || holdsSubstitution(line)) return std::nullopt;
  auto raw = LineSplitter(line).run();
  if (!raw) return std::nullopt;
  std::vector<CommandWords> out;
  CommandReader reader(out);
  for (const std::vector<std::string>& command : *raw) {
    std::string text;
    for (const std::string& w : command) {
      if (!text.empty()) text += ' ';
      text += w;
    }
    auto words = shellWords(text);
    if (!words) return std::nullopt;
    for (const ShellWord& w : *words) {
      if (holdsSubstitution(w.value)) return std::nullopt;  // assembled by quotes or escapes
    }
    if (!reader.read(*words, depth)) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::vector<CommandWords>> lineCommands(std::string_view line) {
  return CommandReader::lineCommands(line, 0);
}

std::string_view commandName(std::string_view word) {
  size_t slash = word.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == word.size()) return word;
  return word.substr(slash + 1);
}

std::string joinWords(const CommandWords& words) {
  std::string out;
  for (const ShellWord& w : words) {
    if (!out.empty()) out += ' ';
    out += w.value;
  }
  return out;
}

}  // namespace tarnwick::permission
