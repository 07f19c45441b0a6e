/*
 * Scans a command's argument words to tell whether one of its options is unsafe, or whether every
 * option is one the caller knows, with one reader per option syntax. The readers share the helpers
 * here: longName cuts the name out of a long option, shortBundleHas walks the letters of a short
 * bundle, and contains and longPrefixOf match names exactly or by prefix. Each reader judges every
 * word on its own and returns at the first word that settles the answer.
 */
#include "permission/option_words.h"

#include "base/text.h"

namespace tarnwick::permission {
namespace {

// A lone "-" is not an option word, and "--name" is excluded.
bool isShortOptionWord(std::string_view v) { return v.size() > 1 && v[0] == '-' && v[1] != '-'; }

// Only the typed name is lowered; the listed names are compared as written. A typed "out" matches
// a listed "output".
bool longPrefixOf(std::string_view name, Names names, bool ignoreCase) {
  std::string lowered = ignoreCase ? base::AsciiLower(name) : std::string(name);
  for (std::string_view n : names) {
    if (n.starts_with(lowered)) return true;
  }
  return false;
}

}  // namespace

bool contains(Names names, std::string_view s) {
  for (std::string_view n : names) {
    if (n == s) return true;
  }
  return false;
}

bool anyMayBeOption(Words args) {
  for (const ShellWord& w : args) {
    if (w.mayBeOption()) return true;
  }
  return false;
}

std::string_view longName(std::string_view word) {
  if (!word.starts_with("--")) return {};
  std::string_view name = word.substr(2);
  return name.substr(0, name.find('='));
}

bool shortBundleHas(std::string_view word, std::string_view unsafe, std::string_view valued) {
  // Index 1 skips the dash. With unsafe "k" and valued "f", "-xfk" gives false: "k" is the value
  // of "f".
  for (size_t i = 1; i < word.size(); ++i) {
    if (unsafe.find(word[i]) != std::string_view::npos) return true;
    if (valued.find(word[i]) != std::string_view::npos) return false;
  }
  return false;
}

bool shortOptionUnsafe(Words args, std::string_view unsafe, std::string_view valued) {
  for (const ShellWord& w : args) {
    if (isShortOptionWord(w.value) && shortBundleHas(w.value, unsafe, valued)) return true;
  }
  return false;
}

bool gnuOptionUnsafe(Words args, std::string_view shortUnsafe, Names longUnsafe, bool ignoreCase) {
  for (const ShellWord& w : args) {
    const std::string& v = w.value;
    if (v.starts_with("--")) {
      std::string_view name = longName(v);
      if (!name.empty() && longPrefixOf(name, longUnsafe, ignoreCase)) return true;
    } else if (isShortOptionWord(v) && v.find_first_of(shortUnsafe, 1) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool pflagOptionUnsafe(Words args, Names longUnsafe, std::string_view shortUnsafe,
                       std::string_view shortValued) {
  for (const ShellWord& w : args) {
    if (w.value.starts_with("--") && contains(longUnsafe, longName(w.value))) return true;
  }
  return shortOptionUnsafe(args, shortUnsafe, shortValued);
}

bool onlyKnownOptions(Words args, Names longs, std::string_view shorts) {
  for (const ShellWord& w : args) {
    const std::string& v = w.value;
    // Separate value words pass here because they do not start with "-".
    if (v == "-" || v == "--" || !v.starts_with('-')) continue;
    if (v.starts_with("--")) {
      if (!contains(longs, longName(v))) return false;
    } else if (v.find_first_not_of(shorts, 1) != std::string::npos) {
      return false;
    }
  }
  return true;
}

bool goFlagsKnown(Words args, Names known, bool (*alsoKnown)(std::string_view)) {
  for (const ShellWord& w : args) {
    std::string_view v = w.value;
    if (v == "-" || v == "--" || !v.starts_with('-')) continue;
    // One or two dashes read alike, so "--depth=2" and "-depth" both give "depth".
    v.remove_prefix(v.starts_with("--") ? 2 : 1);
    std::string_view name = v.substr(0, v.find('='));
    if (!contains(known, name) && !(alsoKnown && alsoKnown(name))) return false;
  }
  return true;
}

}  // namespace tarnwick::permission
