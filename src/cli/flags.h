// The flag parser every subcommand uses: one set of named flags per subcommand, parsed the
// way the program's users know from Go tools.
//
// - A flag is written "-name" or "--name"; a value follows after "=" or as the next word.
// - A yes/no flag is set by its name alone or by "=true"/"=false" (also 1/0, t/f, T/F,
//   TRUE/FALSE, True/False).
// - Parsing stops at the first word that is not a flag ("-" alone is a word) or after "--".
// - Two names bound to one variable are aliases ("c" and "continue").
// - An unknown flag or a bad value writes the parser's message, "Usage of <set>:" and the
//   flag listing to the error stream; "-h" and "-help" write the listing alone. Both end
//   the parse with a failure, which the subcommands turn into exit status 2.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cli {

class FlagSet {
 public:
  /// name is the set's name in "Usage of <name>:"; err receives messages and listings and
  /// must outlive the set.
  FlagSet(std::string name, std::ostream& err);

  /// Binds a flag to a variable, which takes the default now. A name bound twice is a
  /// programming error and stops the program.
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Int(int64_t* target, std::string name, int64_t def, std::string usage);
  void Bool(bool* target, std::string name, bool def, std::string usage);

  /// Parses args (the words after the subcommand). False after an error or a help request,
  /// once the message and the listing are written.
  [[nodiscard]] bool Parse(std::span<const std::string> args);
  /// The words left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  /// "Usage of <name>:" and the listing.
  void Usage() const;
  /// Every flag in name order: "  -name kind" and, on the next line after a tab, its help
  /// text and its default when that is not the kind's zero value (a short bare name such
  /// as "-c" keeps the help text on its own line after a tab).
  void PrintDefaults() const;

 private:
  enum class Kind { kString, kInt, kBool };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string def;  // the default as text
    std::string usage;
  };

  void add(Flag f);
  const Flag* find(std::string_view name) const;
  /// Stores text into the flag's variable; false when the text is not a value of its kind.
  static bool set(const Flag& f, std::string_view text);
  /// The error path: message, then the usage; always false.
  bool fail(const std::string& message) const;
  /// One step of Parse; returns 1 when a flag was taken, 0 when parsing is over, -1 on error.
  int parseOne(std::span<const std::string> args, size_t& i);

  std::string name_;
  std::ostream* err_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

/// Go's strconv.ParseBool.
bool parseBoolText(std::string_view s, bool& out);
/// Go's strconv.ParseInt(s, 0, 64): sign, 0x/0o/0b prefixes, a leading 0 for octal and
/// underscores between digits after a prefix. False for syntax errors and out-of-range
/// values; range tells which.
bool parseIntText(std::string_view s, int64_t& out, bool& range);

}  // namespace tarnwick::cli
