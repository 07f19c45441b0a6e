// LaTeX formulas as one line of plain Unicode text: symbols become their characters,
// fractions "a/b", roots "√", sub- and superscripts Unicode forms where they exist,
// accents combining marks; layout commands vanish. Pure functions over code points.
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tarnwick::cli {

using RuneTable = std::unordered_map<char32_t, char32_t>;

const std::unordered_map<std::u32string, std::u32string>& latexSymbols();
const std::unordered_map<std::u32string, char32_t>& latexAccents();
const RuneTable& superscriptRunes();
const RuneTable& subscriptRunes();
const RuneTable& blackboardRunes();

/// The formula (UTF-8) converted to Unicode text (UTF-8).
std::string latexToUnicode(std::string_view formula);

std::u32string convertMath(std::u32string_view s);
/// Writes the command at s[i] (a backslash) and returns the position after it.
size_t convertCommand(std::u32string& out, std::u32string_view s, size_t i);
/// The next argument's raw text and the position after it.
std::pair<std::u32string, size_t> readAtom(std::u32string_view s, size_t i, bool skipSpaces);
/// The bracketed root index at s[i] ("[" … "]") and the position after it.
std::pair<std::u32string, size_t> readBracket(std::u32string_view s, size_t i);
std::u32string renderFrac(std::u32string_view num, std::u32string_view den);
std::u32string wrapIfCompound(std::u32string_view s);
std::u32string renderSqrt(std::u32string_view index, std::u32string_view radicand);
std::u32string applyCombining(std::u32string_view base, char32_t mark);
std::u32string blackboard(std::u32string_view s);
std::u32string superscript(std::u32string_view s);
std::u32string subscript(std::u32string_view s);
/// s with every character mapped through table, and whether all were found.
std::pair<std::u32string, bool> mapAll(std::u32string_view s, const RuneTable& table);
bool isASCIILetter(char32_t c);

/// UTF-8 to code points (invalid bytes become U+FFFD) and back.
std::u32string toRunes(std::string_view s);
std::string fromRunes(std::u32string_view s);

}  // namespace tarnwick::cli
