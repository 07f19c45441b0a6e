// Reading the options of one command the way its own option parser reads them: GNU
// getopt_long, Go's flag package, cobra/pflag, or a fixed list of known options. Each
// reader errs on the side of "unsafe" where it and the program could disagree.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "permission/shell.h"

namespace tarnwick::permission {

using Words = std::span<const ShellWord>;
using Names = std::initializer_list<std::string_view>;

bool contains(Names names, std::string_view s);

/// True when bash may still turn one of the words into an option.
bool anyMayBeOption(Words args);

/// The name of a "--name" or "--name=value" word; empty for other words and for "--".
std::string_view longName(std::string_view word);

/// Walks the letters of one "-abc" word: true when a letter of `unsafe` comes before any
/// letter of `valued` (which takes the rest of the word as its value). Letters in neither
/// set are read as flags, so an unknown valued letter can only make the answer "unsafe".
bool shortBundleHas(std::string_view word, std::string_view unsafe, std::string_view valued);

/// True when one of the words is a bundle of short letters ("-abc", not "--name") for
/// which shortBundleHas holds.
bool shortOptionUnsafe(Words args, std::string_view unsafe, std::string_view valued);

/// GNU style: short letters may be bundled ("-ro out" is "-r -o out") and long options may
/// be shortened to any prefix ("--out=x" is "--output=x"). Any bundle holding an unsafe
/// letter, and any long name that is a prefix of an unsafe one, counts. With ignoreCase
/// the long names are compared without regard to ASCII case.
bool gnuOptionUnsafe(Words args, std::string_view shortUnsafe, Names longUnsafe,
                     bool ignoreCase = false);

/// cobra/pflag style: long names are exact ("--name", "--name=value"); a single dash
/// always starts a bundle of short letters, of which the valued ones end the bundle.
bool pflagOptionUnsafe(Words args, Names longUnsafe, std::string_view shortUnsafe,
                       std::string_view shortValued);

/// True when every word that starts with "-" is one of the known options: a long name
/// ("--name" or "--name=value") of `longs`, or a bundle of letters of `shorts`. Values in
/// separate words are not options and pass; a value that starts with "-" counts as an
/// unknown option, which errs on the safe side.
bool onlyKnownOptions(Words args, Names longs, std::string_view shorts);

/// Go's flag syntax: "-name" or "--name", either with "=value"; names are never
/// shortened or bundled. True when every flag word names one of `known`, or a name that
/// `alsoKnown` accepts.
bool goFlagsKnown(Words args, Names known, bool (*alsoKnown)(std::string_view) = nullptr);

}  // namespace tarnwick::permission
