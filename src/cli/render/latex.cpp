/*
 * Converts a LaTeX formula into one line of Unicode text in a single left-to-right pass over code
 * points. convertMath scans ordinary characters and hands each backslash to convertCommand, which
 * reads the command name and lets convertNamed decide how many arguments to pull with readAtom or
 * readBracket. Arguments that can hold more math are converted recursively, then shaped by
 * renderFrac, renderSqrt, applyCombining, superscript or subscript; text-style arguments are
 * copied raw. The lookup tables are function-local statics built on first use and only read
 * afterwards. A thread-local depth counter bounds the recursion separately for each thread.
 */
#include "cli/render/latex.h"

#include <algorithm>
#include <initializer_list>

#include "base/text.h"

namespace tarnwick::cli {

// Maps command names (without the backslash) to their output text; convertNamed writes any name
// missing here as the bare name. Several names share one value, and function names such as sin map
// to themselves, so only the backslash disappears.
const std::unordered_map<std::u32string, std::u32string>& latexSymbols() {
  static const std::unordered_map<std::u32string, std::u32string> table = {
      {U"alpha", U"\u03B1"},
      {U"beta", U"\u03B2"},
      {U"gamma", U"\u03B3"},
      {U"delta", U"\u03B4"},
      {U"epsilon", U"\u03B5"},
      {U"varepsilon", U"\u03B5"},
      {U"zeta", U"\u03B6"},
      {U"eta", U"\u03B7"},
      {U"theta", U"\u03B8"},
      {U"vartheta", U"\u03D1"},
      {U"iota", U"\u03B9"},
      {U"kappa", U"\u03BA"},
      {U"lambda", U"\u03BB"},
      {U"mu", U"\u03BC"},
      {U"nu", U"\u03BD"},
      {U"xi", U"\u03BE"},
      {U"omicron", U"\u03BF"},
      {U"pi", U"\u03C0"},
      {U"varpi", U"\u03D6"},
      {U"rho", U"\u03C1"},
      {U"varrho", U"\u03F1"},
      {U"sigma", U"\u03C3"},
      {U"varsigma", U"\u03C2"},
      {U"tau", U"\u03C4"},
      {U"upsilon", U"\u03C5"},
      {U"phi", U"\u03C6"},
      {U"varphi", U"\u03D5"},
      {U"chi", U"\u03C7"},
      {U"psi", U"\u03C8"},
      {U"omega", U"\u03C9"},
      {U"Gamma", U"\u0393"},
      {U"Delta", U"\u0394"},
      {U"Theta", U"\u0398"},
      {U"Lambda", U"\u039B"},
      {U"Xi", U"\u039E"},
      {U"Pi", U"\u03A0"},
      {U"Sigma", U"\u03A3"},
      {U"Upsilon", U"\u03A5"},
      {U"Phi", U"\u03A6"},
      {U"Psi", U"\u03A8"},
      {U"Omega", U"\u03A9"},
      {U"times", U"\u00D7"},
      {U"div", U"\u00F7"},
      {U"cdot", U"\u00B7"},
      {U"ast", U"\u2217"},
      {U"star", U"\u22C6"},
      {U"pm", U"\u00B1"},
      {U"mp", U"\u2213"},
      {U"oplus", U"\u2295"},
      {U"ominus", U"\u2296"},
      {U"otimes", U"\u2297"},
      {U"oslash", U"\u2298"},
      {U"odot", U"\u2299"},
      {U"circ", U"\u2218"},
      {U"bullet", U"\u2022"},
      {U"setminus", U"\u2216"},
      {U"leq", U"\u2264"},
      {U"le", U"\u2264"},
      {U"geq", U"\u2265"},
      {U"ge", U"\u2265"},
      {U"neq", U"\u2260"},
      {U"ne", U"\u2260"},
      {U"equiv", U"\u2261"},
      {U"approx", U"\u2248"},
      {U"cong", U"\u2245"},
      {U"sim", U"\u223C"},
      {U"simeq", U"\u2243"},
      {U"propto", U"\u221D"},
      {U"ll", U"\u226A"},
      {U"gg", U"\u226B"},
      {U"doteq", U"\u2250"},
      {U"asymp", U"\u224D"},
      {U"leftarrow", U"\u2190"},
      {U"rightarrow", U"\u2192"},
      {U"to", U"\u2192"},
      {U"gets", U"\u2190"},
      {U"leftrightarrow", U"\u2194"},
      {U"Leftarrow", U"\u21D0"},
      {U"Rightarrow", U"\u21D2"},
      {U"Leftrightarrow", U"\u21D4"},
      {U"implies", U"\u21D2"},
      {U"iff", U"\u21D4"},
      {U"mapsto", U"\u21A6"},
      {U"uparrow", U"\u2191"},
      {U"downarrow", U"\u2193"},
      {U"longrightarrow", U"\u27F6"},
      {U"longleftarrow", U"\u27F5"},
      {U"sum", U"\u2211"},
      {U"prod", U"\u220F"},
      {U"coprod", U"\u2210"},
      {U"int", U"\u222B"},
      {U"iint", U"\u222C"},
      {U"iiint", U"\u222D"},
      {U"oint", U"\u222E"},
      {U"nabla", U"\u2207"},
      {U"partial", U"\u2202"},
      {U"infty", U"\u221E"},
      {U"surd", U"\u221A"},
      {U"in", U"\u2208"},
      {U"notin", U"\u2209"},
      {U"ni", U"\u220B"},
      {U"subset", U"\u2282"},
      {U"supset", U"\u2283"},
      {U"subseteq", U"\u2286"},
      {U"supseteq", U"\u2287"},
      {U"cup", U"\u222A"},
      {U"cap", U"\u2229"},
      {U"emptyset", U"\u2205"},
      {U"varnothing", U"\u2205"},
      {U"forall", U"\u2200"},
      {U"exists", U"\u2203"},
      {U"nexists", U"\u2204"},
      {U"neg", U"\u00AC"},
      {U"lnot", U"\u00AC"},
      {U"land", U"\u2227"},
      {U"wedge", U"\u2227"},
      {U"lor", U"\u2228"},
      {U"vee", U"\u2228"},
      {U"angle", U"\u2220"},
      {U"perp", U"\u22A5"},
      {U"parallel", U"\u2225"},
      {U"mid", U"\u2223"},
      {U"nmid", U"\u2224"},
      {U"triangle", U"\u25B3"},
      {U"square", U"\u25A1"},
      {U"diamond", U"\u25C7"},
      {U"top", U"\u22A4"},
      {U"bot", U"\u22A5"},
      {U"vdash", U"\u22A2"},
      {U"models", U"\u22A8"},
      {U"therefore", U"\u2234"},
      {U"because", U"\u2235"},
      {U"ldots", U"\u2026"},
      {U"dots", U"\u2026"},
      {U"cdots", U"\u22EF"},
      {U"vdots", U"\u22EE"},
      {U"ddots", U"\u22F1"},
      {U"prime", U"\u2032"},
      {U"degree", U"\u00B0"},
      {U"deg", U"\u00B0"},
      {U"hbar", U"\u210F"},
      {U"ell", U"\u2113"},
      {U"Re", U"\u211C"},
      {U"Im", U"\u2111"},
      {U"aleph", U"\u2135"},
      {U"wp", U"\u2118"},
      {U"langle", U"\u27E8"},
      {U"rangle", U"\u27E9"},
      {U"lceil", U"\u2308"},
      {U"rceil", U"\u2309"},
      {U"lfloor", U"\u230A"},
      {U"rfloor", U"\u230B"},
      {U"backslash", U"\\"},
      {U"quad", U"  "},
      {U"qquad", U"    "},
      {U"space", U" "},
      {U"thinspace", U" "},
      {U"lim", U"lim"},
      {U"sin", U"sin"},
      {U"cos", U"cos"},
      {U"tan", U"tan"},
      {U"log", U"log"},
      {U"ln", U"ln"},
      {U"exp", U"exp"},
      {U"min", U"min"},
      {U"max", U"max"},
      {U"det", U"det"},
      {U"gcd", U"gcd"},
      {U"dim", U"dim"},
      {U"ker", U"ker"},
  };
  return table;
}

// Maps accent commands to the combining mark that applyCombining places after the first character
// of the converted argument. convertNamed checks this table before latexSymbols, so a name placed
// in both would be treated as an accent.
const std::unordered_map<std::u32string, char32_t>& latexAccents() {
  static const std::unordered_map<std::u32string, char32_t> table = {
      {U"hat", U'\u0302'},      {U"widehat", U'\u0302'}, {U"bar", U'\u0304'},
      {U"overline", U'\u0304'}, {U"vec", U'\u20D7'},     {U"dot", U'\u0307'},
      {U"ddot", U'\u0308'},     {U"tilde", U'\u0303'},   {U"widetilde", U'\u0303'},
      {U"acute", U'\u0301'},    {U"grave", U'\u0300'},   {U"check", U'\u030C'},
  };
  return table;
}

// Lists the characters that have a superscript form. scriptOf uses these forms only when every
// character of the script is found here; q has no entry, so "x^q" stays "x^q".
const RuneTable& superscriptRunes() {
  static const RuneTable table = {
      {U'0', U'\u2070'}, {U'1', U'\u00B9'}, {U'2', U'\u00B2'}, {U'3', U'\u00B3'}, {U'4', U'\u2074'},
      {U'5', U'\u2075'}, {U'6', U'\u2076'}, {U'7', U'\u2077'}, {U'8', U'\u2078'}, {U'9', U'\u2079'},
      {U'+', U'\u207A'}, {U'-', U'\u207B'}, {U'=', U'\u207C'}, {U'(', U'\u207D'}, {U')', U'\u207E'},
      {U'a', U'\u1D43'}, {U'b', U'\u1D47'}, {U'c', U'\u1D9C'}, {U'd', U'\u1D48'}, {U'e', U'\u1D49'},
      {U'f', U'\u1DA0'}, {U'g', U'\u1D4D'}, {U'h', U'\u02B0'}, {U'i', U'\u2071'}, {U'j', U'\u02B2'},
      {U'k', U'\u1D4F'}, {U'l', U'\u02E1'}, {U'm', U'\u1D50'}, {U'n', U'\u207F'}, {U'o', U'\u1D52'},
      {U'p', U'\u1D56'}, {U'r', U'\u02B3'}, {U's', U'\u02E2'}, {U't', U'\u1D57'}, {U'u', U'\u1D58'},
      {U'v', U'\u1D5B'}, {U'w', U'\u02B7'}, {U'x', U'\u02E3'}, {U'y', U'\u02B8'}, {U'z', U'\u1DBB'},
  };
  return table;
}

// Lists the subscript forms, which cover only some lowercase letters; b is missing, so "_{ab}"
// falls back to "_(ab)".
const RuneTable& subscriptRunes() {
  static const RuneTable table = {
      {U'0', U'\u2080'}, {U'1', U'\u2081'}, {U'2', U'\u2082'}, {U'3', U'\u2083'}, {U'4', U'\u2084'},
      {U'5', U'\u2085'}, {U'6', U'\u2086'}, {U'7', U'\u2087'}, {U'8', U'\u2088'}, {U'9', U'\u2089'},
      {U'+', U'\u208A'}, {U'-', U'\u208B'}, {U'=', U'\u208C'}, {U'(', U'\u208D'}, {U')', U'\u208E'},
      {U'a', U'\u2090'}, {U'e', U'\u2091'}, {U'h', U'\u2095'}, {U'i', U'\u1D62'}, {U'j', U'\u2C7C'},
      {U'k', U'\u2096'}, {U'l', U'\u2097'}, {U'm', U'\u2098'}, {U'n', U'\u2099'}, {U'o', U'\u2092'},
      {U'p', U'\u209A'}, {U'r', U'\u1D63'}, {U's', U'\u209B'}, {U't', U'\u209C'}, {U'u', U'\u1D64'},
      {U'v', U'\u1D65'}, {U'x', U'\u2093'},
  };
  return table;
}

// Covers uppercase ASCII letters only; blackboard passes any other character through unchanged.
const RuneTable& blackboardRunes() {
  static const RuneTable table = {
      {U'A', U'\U0001D538'}, {U'B', U'\U0001D539'}, {U'C', U'\u2102'},     {U'D', U'\U0001D53B'},
      {U'E', U'\U0001D53C'}, {U'F', U'\U0001D53D'}, {U'G', U'\U0001D53E'}, {U'H', U'\u210D'},
      {U'I', U'\U0001D540'}, {U'J', U'\U0001D541'}, {U'K', U'\U0001D542'}, {U'L', U'\U0001D543'},
      {U'M', U'\U0001D544'}, {U'N', U'\u2115'},     {U'O', U'\U0001D546'}, {U'P', U'\u2119'},
      {U'Q', U'\u211A'},     {U'R', U'\u211D'},     {U'S', U'\U0001D54A'}, {U'T', U'\U0001D54B'},
      {U'U', U'\U0001D54C'}, {U'V', U'\U0001D54D'}, {U'W', U'\U0001D54E'}, {U'X', U'\U0001D54F'},
      {U'Y', U'\U0001D550'}, {U'Z', U'\u2124'},
  };
  return table;
}

// The reservation uses the byte count, which is an upper bound on the number of code points; each
// step advances by the decoded length.
std::u32string toRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto d = base::DecodeRune(s, i);
    out.push_back(d.rune);
    i += d.size;
  }
  return out;
}

// Reserving one byte per code point is only a lower bound, because multi-byte characters grow the
// string further.
std::string fromRunes(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t r : s) base::AppendRune(out, r);
  return out;
}

// Command names consist only of these letters, so "\alpha2" ends the name at the 2.
bool isASCIILetter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// Example: "\frac{a+b}{2}" converts its numerator to "a+b", which is wrapped because it is longer
// than one character, and its denominator to "2", giving "(a+b)/2".
std::string latexToUnicode(std::string_view formula) {
  return fromRunes(convertMath(toRunes(formula)));
}

namespace {

// Formulas come from the model: nested groups beyond this depth are shown as written
// rather than converted, so the recursion stays bounded.
constexpr int kMaxMathDepth = 64;
// Counts the convertMath calls currently on this thread's stack; Guard raises it on entry and
// lowers it on every return.
thread_local int mathDepth = 0;

}  // namespace

// The guard is built before the depth check, so the early return also lowers the counter again.
std::u32string convertMath(std::u32string_view s) {
  struct Guard {
    Guard() { ++mathDepth; }
    ~Guard() { --mathDepth; }
  } guard;
  // The 65th nested call returns its input untouched, including dollars and braces.
  if (mathDepth > kMaxMathDepth) return std::u32string(s);
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    const char32_t c = s[i];
    // Table column separators and ties each become a single blank.
    if (c == U'&' || c == U'~') {
      out.push_back(U' ');
      ++i;
    } else if (c == U'\\') {
      i = convertCommand(out, s, i);
    } else if (c == U'^' || c == U'_') {
      // The script argument is read without skipping spaces, so "x^ 2" takes the blank as the
      // argument and yields "x^ 2". The argument is converted before the table lookup, so commands
      // inside it are replaced first.
      auto [atom, next] = readAtom(s, i + 1, false);
      const std::u32string inner = convertMath(atom);
      out += c == U'^' ? superscript(inner) : subscript(inner);
      i = next;
    } else {
      // Dollar delimiters and grouping braces are dropped; a literal brace is written as "\{",
      // which convertCommand copies as a plain character.
      if (c != U'$' && c != U'{' && c != U'}') out.push_back(c);
      ++i;
    }
  }
  return out;
}

namespace {

// Linear search, used for the short fixed name lists below.
bool isOneOf(std::u32string_view name, std::initializer_list<std::u32string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Sizing and style commands that draw nothing themselves.
bool isSizingCommand(std::u32string_view name) {
  return isOneOf(name, {U"big", U"Big", U"bigg", U"Bigg", U"bigl", U"bigr", U"Bigl", U"Bigr",
                        U"left", U"right", U"limits", U"nolimits", U"displaystyle", U"textstyle"});
}

// Commands whose argument is shown as written.
bool isTextCommand(std::u32string_view name) {
  return isOneOf(name, {U"text", U"textrm", U"textbf", U"textit", U"mathrm", U"mathsf", U"mathtt",
                        U"mathbf", U"mathit", U"mathcal", U"operatorname"});
}

// Commands that take arguments; the name ends at end.
size_t convertNamed(std::u32string& out, std::u32string_view s, std::u32string_view name,
                    size_t end) {
  // Sizing commands consume no argument, so in "\left(" the "(" is kept as ordinary text.
  if (isSizingCommand(name)) return end;
  // Only the environment name is skipped; the body is converted as ordinary math, where & becomes
  // a blank and "\\" becomes two blanks.
  if (name == U"begin" || name == U"end") return readAtom(s, end, true).second;
  // Both arguments skip leading blanks and are converted separately, so "\frac12" reads "1" and
  // "2" and gives "1/2".
  if (name == U"frac" || name == U"dfrac" || name == U"tfrac") {
    auto [num, afterNum] = readAtom(s, end, true);
    auto [den, afterDen] = readAtom(s, afterNum, true);
    out += renderFrac(convertMath(num), convertMath(den));
    return afterDen;
  }
  if (name == U"sqrt") {
    std::u32string index;
    // The optional index is recognised only when "[" directly follows the name, and it is passed
    // on raw without conversion. Example: "\sqrt[3]{x}" gives index "3" and radicand "x", which
    // renders as "∛x".
    if (end < s.size() && s[end] == U'[') std::tie(index, end) = readBracket(s, end);
    auto [radicand, next] = readAtom(s, end, true);
    out += renderSqrt(index, convertMath(radicand));
    return next;
  }
  if (name == U"mathbb") {
    auto [atom, next] = readAtom(s, end, true);
    // The argument is mapped raw without convertMath, so a command inside it stays as written,
    // backslash included.
    out += blackboard(atom);
    return next;
  }
  if (isTextCommand(name)) {
    auto [atom, next] = readAtom(s, end, true);
    // Text-style arguments are copied raw, including any backslashes or dollars they contain.
    out += atom;
    return next;
  }
  // The maps are keyed by u32string, so one owned key is built and used for both lookups.
  const std::u32string key(name);
  if (auto it = latexAccents().find(key); it != latexAccents().end()) {
    auto [atom, next] = readAtom(s, end, true);
    // The mark attaches only after the first converted character: in "\vec{ab}" it follows the a.
    out += applyCombining(convertMath(atom), it->second);
    return next;
  }
  if (auto it = latexSymbols().find(key); it != latexSymbols().end()) {
    out += it->second;
  } else {
    // An unknown command is written as its bare name, so "\foo" gives "foo".
    out += name;
  }
  return end;
}

}  // namespace

// A trailing lone backslash writes nothing and ends the scan.
size_t convertCommand(std::u32string& out, std::u32string_view s, size_t i) {
  if (i + 1 >= s.size()) return s.size();
  const char32_t c = s[i + 1];
  // Spacing commands each give one blank.
  if (c == U' ' || c == U'!' || c == U',' || c == U':' || c == U';') {
    out.push_back(U' ');
    return i + 2;
  }
  // A line break "\\" gives two blanks.
  if (c == U'\\') {
    out += U"  ";
    return i + 2;
  }
  // Other non-letter escapes such as "\{" or "\%" write the escaped character itself.
  if (!isASCIILetter(c)) {
    out.push_back(c);
    return i + 2;
  }
  // c is a letter here, so the name is at least one character long.
  size_t end = i + 1;
  while (end < s.size() && isASCIILetter(s[end])) ++end;
  return convertNamed(out, s, s.substr(i + 1, end - i - 1), end);
}

// An argument is one of three things: a control sequence (returned with its backslash,
// unconverted), a braced group (returned without its outer braces), or a single character. At the
// end of the input it is "" and the position is unchanged.
std::pair<std::u32string, size_t> readAtom(std::u32string_view s, size_t i, bool skipSpaces) {
  if (skipSpaces) {
    while (i < s.size() && s[i] == U' ') ++i;
  }
  if (i >= s.size()) return {U"", i};
  const char32_t c = s[i];
  if (c == U'\\') {
    // The lone backslash comes back raw; converting it later writes nothing.
    if (i + 1 >= s.size()) return {U"\\", i + 1};
    if (!isASCIILetter(s[i + 1])) return {std::u32string(s.substr(i, 2)), i + 2};
    size_t end = i + 1;
    while (end < s.size() && isASCIILetter(s[end])) ++end;
    return {std::u32string(s.substr(i, end - i)), end};
  }
  if (c == U'{') {
    // Nesting is counted. Example: "{a{b}c}d" at 0 returns "a{b}c" and position 7. An unmatched
    // "{" takes the rest of the input.
    int depth = 1;
    for (size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] == U'{') ++depth;
      if (s[j] == U'}' && --depth == 0) return {std::u32string(s.substr(i + 1, j - i - 1)), j + 1};
    }
    return {std::u32string(s.substr(i + 1)), s.size()};
  }
  return {std::u32string(1, c), i + 1};
}

// Brackets do not nest; the first "]" closes. Without one, the rest of the input is consumed and
// the index is empty, which leaves the radicand empty as well.
std::pair<std::u32string, size_t> readBracket(std::u32string_view s, size_t i) {
  const size_t close = s.find(U']', i + 1);
  if (close == std::u32string_view::npos) return {U"", s.size()};
  return {std::u32string(s.substr(i + 1, close - i - 1)), close + 1};
}

// Anything longer than one code point is wrapped, so "\frac{10}{3}" gives "(10)/3" even though 10
// is a plain number.
std::u32string wrapIfCompound(std::u32string_view s) {
  if (s.size() > 1) return U"(" + std::u32string(s) + U")";
  return std::u32string(s);
}

std::u32string renderFrac(std::u32string_view num, std::u32string_view den) {
  return wrapIfCompound(num) + U"/" + wrapIfCompound(den);
}

std::u32string renderSqrt(std::u32string_view index, std::u32string_view radicand) {
  const std::u32string r = wrapIfCompound(radicand);
  // No index, or index 2, gives the plain square root.
  if (index.empty() || index == U"2") return U"√" + r;
  if (index == U"3") return U"∛" + r;
  if (index == U"4") return U"∜" + r;
  // Other indices are written in superscript form in front of the root sign.
  return superscript(index) + U"√" + r;
}

std::u32string applyCombining(std::u32string_view base, char32_t mark) {
  // With an empty base, the mark is returned on its own.
  if (base.empty()) return std::u32string(1, mark);
  std::u32string out(1, base.front());
  out.push_back(mark);
  out += base.substr(1);
  return out;
}

// Unmapped characters are kept as they are and clear the flag. An empty input reports true, so
// "x^{}" gives just "x".
std::pair<std::u32string, bool> mapAll(std::u32string_view s, const RuneTable& table) {
  std::u32string out;
  out.reserve(s.size());
  bool all = true;
  for (char32_t c : s) {
    if (auto it = table.find(c); it != table.end()) {
      out.push_back(it->second);
    } else {
      out.push_back(c);
      all = false;
    }
  }
  return {out, all};
}

std::u32string blackboard(std::u32string_view s) { return mapAll(s, blackboardRunes()).first; }

namespace {

// Scripts are all-or-nothing: "x^{2n}" maps both characters, while "x^{2q}" becomes "x^(2q)"
// rather than a partial mix. A single unmapped character gets the marker without parentheses.
std::u32string scriptOf(std::u32string_view s, const RuneTable& table, char32_t marker) {
  auto [mapped, all] = mapAll(s, table);
  if (all) return mapped;
  if (s.size() == 1) return std::u32string(1, marker) + std::u32string(s);
  return std::u32string(1, marker) + U"(" + std::u32string(s) + U")";
}

}  // namespace

std::u32string superscript(std::u32string_view s) { return scriptOf(s, superscriptRunes(), U'^'); }
std::u32string subscript(std::u32string_view s) { return scriptOf(s, subscriptRunes(), U'_'); }

}  // namespace tarnwick::cli
