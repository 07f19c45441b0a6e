/*
 * Implements a flag parser in the style of Go tools. String, Int and Bool register a Flag that
 * holds an untyped pointer to the caller's variable, which takes its default at once. Parse walks
 * the words through parseOne, which finds names by linear search and converts text through set and
 * the parseBoolText/parseIntText helpers. On an error it writes the message plus the sorted
 * listing from PrintDefaults to the set's error stream. The Kind stored with each Flag is the only
 * record of what its void pointer points to, and words after the last flag are kept for Args.
 */
#include "cli/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace tarnwick::cli {

namespace {

// ASCII-only lowering keeps parsing independent of the C locale.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores only between digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  // saw records the class of the previous character: '^' at the start, '0' for a digit or a base
  // prefix, '_' for an underscore, '!' for anything else. "1_000" and "0x_ff" pass, while "_1",
  // "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerASCII(s[1]) == 'b' || lowerASCII(s[1]) == 'o' || lowerASCII(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = lowerASCII(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Letters map to 10–35, so one comparison with the base rejects a digit that is too large, such as
// '9' in base 8 or 'g' in base 16. Any other character gives 99, which no base reaches.
int digitValue(char c) {
  c = lowerASCII(c);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

}  // namespace

// Only exact spellings are accepted, with no trimming: "yes" and "tRUE" fail and leave out
// untouched.
bool parseBoolText(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, s) != std::end(kTrue)) return out = true, true;
  if (std::ranges::find(kFalse, s) != std::end(kFalse)) return out = false, true;
  return false;
}

bool parseIntText(std::string_view s, int64_t& out, bool& range) {
  range = false;
  const std::string_view whole = s;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  // A prefix needs a digit after it (size at least 3). So "0x" alone falls to the leading-zero
  // case, becomes octal "x" and fails on 'x'; a bare "0" stays decimal.
  if (s[0] == '0' && s.size() >= 3 &&
      (lowerASCII(s[1]) == 'x' || lowerASCII(s[1]) == 'o' || lowerASCII(s[1]) == 'b')) {
    base = lowerASCII(s[1]) == 'x' ? 16 : lowerASCII(s[1]) == 'o' ? 8 : 2;
    s.remove_prefix(2);
  } else if (s[0] == '0' && s.size() > 1) {
    base = 8;
    s.remove_prefix(1);
  }
  // The magnitude limit is 2^63 for a negative number and 2^63-1 otherwise, so
  // "-9223372036854775808" is accepted while the same digits without the sign set range.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool sawDigit = false, sawUnderscore = false, over = false;
  for (char c : s) {
    if (c == '_') {
      sawUnderscore = true;
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) return false;
    sawDigit = true;
    // After an overflow the remaining characters are still checked as digits, so
    // "99999999999999999999x" counts as a syntax error rather than a range error.
    if (over) continue;
    // This is v*base+d <= limit rearranged so that nothing overflows: v may be at most
    // (limit-d)/base, rounded down.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      over = true;
      continue;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Underscores are checked only after the loop, against the whole text including its sign and
  // prefix. Text with no digit at all, such as "0x_", fails here.
  if (!sawDigit || (sawUnderscore && !underscoresOK(whole))) return false;
  if (over) {
    range = true;
    return false;
  }
  // 0 - v in unsigned arithmetic gives the two's-complement pattern, so v = 2^63 becomes the most
  // negative int64_t without signed overflow.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

FlagSet::FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(&err) {}

// A duplicate name aborts at registration; since find returns the first match, a second binding
// could never be set.
void FlagSet::add(Flag f) {
  if (find(f.name)) {
    std::fprintf(stderr, "flag redefined: %s\n", f.name.c_str());
    std::abort();
  }
  flags_.push_back(std::move(f));
}

// The target takes the default immediately, so it keeps that value when the flag never appears.
// The default is also kept as text for the listing.
void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  add({std::move(name), Kind::kString, target, std::move(def), std::move(usage)});
}

void FlagSet::Int(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  add({std::move(name), Kind::kInt, target, std::to_string(def), std::move(usage)});
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  add({std::move(name), Kind::kBool, target, def ? "true" : "false", std::move(usage)});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// A failed Bool or Int parse leaves the target unchanged, because both helpers write out only on
// success.
bool FlagSet::set(const Flag& f, std::string_view text) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(text);
      return true;
    case Kind::kBool:
      return parseBoolText(text, *static_cast<bool*>(f.target));
    case Kind::kInt: {
      bool range = false;
      return parseIntText(text, *static_cast<int64_t*>(f.target), range);
    }
  }
  return false;
}

bool FlagSet::fail(const std::string& message) const {
  *err_ << message << "\n";
  Usage();
  return false;
}

// A word shorter than two characters, or one not starting with '-', ends parsing without being
// consumed, so "-" and positional words stay in Args; "--" is consumed. i moves past the flag
// before the lookup, and past a value word when one is taken.
int FlagSet::parseOne(std::span<const std::string> args, size_t& i) {
  const std::string& word = args[i];
  if (word.size() < 2 || word[0] != '-') return 0;
  size_t minuses = 1;
  if (word[1] == '-') {
    minuses = 2;
    if (word.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      return 0;
    }
  }
  std::string_view name = std::string_view(word).substr(minuses);
  // Names such as "---x" or "-=v" are rejected.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    fail("bad flag syntax: " + word);
    return -1;
  }
  ++i;
  std::string_view value;
  bool hasValue = false;
  if (const size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  const Flag* f = find(name);
  if (!f) {
    // -h and -help are special only when no flag of that name is registered. They write the
    // listing alone and still fail the parse.
    if (name == "help" || name == "h") {
      Usage();
      return -1;
    }
    fail("flag provided but not defined: -" + std::string(name));
    return -1;
  }
  // A bool never takes the next word as its value: "-json false" sets json true and leaves "false"
  // as the first positional word.
  if (f->kind == Kind::kBool) {
    if (!hasValue) value = "true";
    if (!set(*f, value)) {
      fail("invalid boolean value " + base::GoQuote(value) + " for -" + f->name + ": parse error");
      return -1;
    }
    return 1;
  }
  // A non-bool flag without "=" takes the following word even when it starts with '-', so "-name
  // -x" sets name to "-x".
  if (!hasValue) {
    if (i >= args.size()) {
      fail("flag needs an argument: -" + f->name);
      return -1;
    }
    value = args[i++];
  }
  if (!set(*f, value)) {
    std::string why = "parse error";
    // set does not report why an int failed, so the text is parsed again only to choose between
    // the two messages.
    if (f->kind == Kind::kInt) {
      int64_t ignored = 0;
      bool range = false;
      parseIntText(value, ignored, range);
      if (range) why = "value out of range";
    }
    fail("invalid value " + base::GoQuote(value) + " for flag -" + f->name + ": " + why);
    return -1;
  }
  return 1;
}

bool FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  for (;;) {
    if (i >= args.size()) break;
    const int step = parseOne(args, i);
    if (step < 0) return false;
    if (step == 0) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return true;
}

void FlagSet::Usage() const {
  *err_ << "Usage of " << name_ << ":\n";
  PrintDefaults();
}

// Sorts pointers, so flags_ keeps its registration order. For example, a string flag with usage
// "load `file` first" is listed as "  -name file" with the help text "load file first".
void FlagSet::PrintDefaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::ranges::sort(sorted, [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A name in back quotes inside the help text names the value; else the kind does.
    std::string usage = f->usage;
    std::string valueName = f->kind == Kind::kString ? "string"
                            : f->kind == Kind::kInt  ? "int"
                                                     : "";
    if (const size_t open = usage.find('`'); open != std::string::npos) {
      if (const size_t close = usage.find('`', open + 1); close != std::string::npos) {
        valueName = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + valueName + usage.substr(close + 1);
      }
    }
    if (!valueName.empty()) line += " " + valueName;
    // A length of at most 4 means a one-character name with no value name, such as "  -c", which
    // keeps the help on the same line after a tab; every other flag gets its help on a new line
    // after four spaces and a tab.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // A default equal to its kind's zero value is not printed; a string default appears Go-quoted,
    // as in (default "x").
    const bool zero = (f->kind == Kind::kString && f->def.empty()) ||
                      (f->kind == Kind::kInt && f->def == "0") ||
                      (f->kind == Kind::kBool && f->def == "false");
    if (!zero) {
      line += " (default " + (f->kind == Kind::kString ? base::GoQuote(f->def) : f->def) + ")";
    }
    *err_ << line << "\n";
  }
}

}  // namespace tarnwick::cli
