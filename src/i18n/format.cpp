/*
 * Formats Go-style: FormatList scans the format for '%', readSpec reads the flags, width and
 * precision, and each directive except %% takes the next argument through appendDirective.
 * appendDirective builds signed, zero-padded numbers itself for %d and %v of whole numbers. It
 * hands every other value to appendValue, then cuts and space-pads the result by runes.
 * appendValue picks a form by type and verb and sends any pair that does not fit to appendBadVerb,
 * which renders the value again with 'v' inside "%!verb(type=value)". Missing or leftover
 * arguments and a final '%' are written into the result, never reported as errors.
 */
#include "i18n/format.h"

#include <algorithm>

#include "base/text.h"

namespace tarnwick::i18n {
namespace {

using Type = FormatArg::Type;

// Go's type names, shown inside the fault markers, as in "%!d(string=x)" or "%!(EXTRA int=1)"; "?"
// is reached only for a Type value outside the enum.
std::string_view typeName(const FormatArg& a) {
  switch (a.type()) {
    case Type::kText:
      return "string";
    case Type::kInt:
      return "int";
    case Type::kUint:
      return "uint";
    case Type::kBool:
      return "bool";
    case Type::kError:
      return "error";
    case Type::kList:
      return "[]string";
    case Type::kDuration:
      return "time.Duration";
  }
  return "?";
}

// Go's %q of a whole number: the rune as a single-quoted literal.
std::string quoteRune(int64_t n) {
  // Negative numbers, numbers past the last code point and surrogates all become the replacement
  // rune, so every input still yields one quoted rune.
  char32_t r = base::kRuneError;
  if (n >= 0 && n <= 0x10FFFF && !(n >= 0xD800 && n <= 0xDFFF)) r = static_cast<char32_t>(n);
  std::string s;
  base::AppendRune(s, r);
  // GoQuote gives a double-quoted literal; the loop copies only what lies between its two quotes,
  // unescapes '"' and escapes '\''. For example 39 gives "'" from GoQuote and ends as '\'', while
  // 34 gives the escaped quote and ends as '"'.
  const std::string q = base::GoQuote(s);
  std::string out = "'";
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '\\' && q[i + 1] == '"') continue;  // a double quote needs no escape here
    if (q[i] == '\'') out += '\\';
    out += q[i];
  }
  return out + "'";
}

// Declared ahead because appendBadVerb and appendList call appendValue, and appendValue calls them
// back.
void appendValue(std::string& out, char32_t verb, const FormatArg& a);

// Go's "%!v(type=value)" for a verb that does not fit its value.
void appendBadVerb(std::string& out, char32_t verb, const FormatArg& a) {
  out += "%!";
  base::AppendRune(out, verb);
  out += '(';
  // A nil error carries no type in Go's marker, so %s of one gives "%!s(<nil>)".
  if (a.type() == Type::kError && !a.error()) {
    out += "<nil>";
  } else {
    out += typeName(a);
    out += '=';
    // The value is shown in its default form whatever verb failed, so "%!d(string=x)" shows the
    // text itself.
    appendValue(out, 'v', a);
  }
  out += ')';
}

// Each item is formatted as a text with the list's own verb and items are joined by one space, so
// %q of {a, b} gives ["a" "b"], %d gives [%!d(string=a) %!d(string=b)] and an empty list gives [].
void appendList(std::string& out, char32_t verb, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    appendValue(out, verb, FormatArg(items[i]));
  }
  out += ']';
}

void appendValue(std::string& out, char32_t verb, const FormatArg& a) {
  // 's' and 'v' count as text verbs; each case returns once the verb fits and otherwise breaks out
  // to the bad-verb marker at the end.
  const bool text = verb == 's' || verb == 'v';
  switch (a.type()) {
    case Type::kText:
      if (text) return void(out += a.text());
      if (verb == 'q') return void(out += base::GoQuote(a.text()));
      break;
    case Type::kInt:
      if (verb == 'd' || verb == 'v') return void(out += std::to_string(a.integer()));
      if (verb == 'q') return void(out += quoteRune(a.integer()));
      break;
    case Type::kUint:
      if (verb == 'd' || verb == 'v') return void(out += std::to_string(a.unsignedInteger()));
      if (verb == 'q') {
        const uint64_t u = a.unsignedInteger();
        // Values above the last code point are mapped to -1 before the signed cast, so huge values
        // still quote as the replacement rune and never wrap into a valid one.
        return void(out += quoteRune(u > 0x10FFFF ? -1 : static_cast<int64_t>(u)));
      }
      break;
    case Type::kBool:
      // A bool is stored in the integer field and accepts only %v, so %s of true gives
      // "%!s(bool=true)".
      if (verb == 'v') return void(out += a.integer() ? "true" : "false");
      break;
    case Type::kError:
      // For a nil error only %v prints "<nil>"; every other verb falls through to the marker.
      if (!a.error()) {
        if (verb == 'v') return void(out += "<nil>");
        break;
      }
      if (text) return void(out += a.error().message());
      if (verb == 'q') return void(out += base::GoQuote(a.error().message()));
      break;
    case Type::kDuration: {
      // A duration is held as a count of nanoseconds: %s of two minutes gives "2m0s", %d gives
      // "120000000000".
      const std::chrono::nanoseconds d(a.integer());
      if (text) return void(out += base::GoDuration(d));
      if (verb == 'q') return void(out += base::GoQuote(base::GoDuration(d)));
      if (verb == 'd') return void(out += std::to_string(a.integer()));
      break;
    }
    case Type::kList:
      // %d of a list is accepted here, but every text item then falls into its own bad-verb marker
      // inside the brackets.
      if (text || verb == 'q' || verb == 'd') return appendList(out, verb, a.list());
      break;
  }
  appendBadVerb(out, verb, a);
}

// The flags, width and precision written between '%' and the verb.
struct Spec {
  // A width or precision of -1 means none was written.
  bool minus = false, plus = false, space = false, zero = false;
  int width = -1, precision = -1;
};

// Reads a run of decimal digits, capped so a hostile width cannot ask for gigabytes.
int readNumber(std::string_view f, size_t& i) {
  // Each step clamps to 65536, so n * 10 stays far inside int even for a very long run of digits.
  constexpr int kMaxWidth = 1 << 16;
  int n = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) n = std::min(kMaxWidth, n * 10 + (f[i] - '0'));
  return n;
}

Spec readSpec(std::string_view f, size_t& i) {
  Spec s;
  for (; i < f.size(); ++i) {
    const char c = f[i];
    // Flags may come in any order and repeat; '#' is taken and has no effect.
    if (c == '-') s.minus = true;
    else if (c == '+') s.plus = true;
    else if (c == ' ') s.space = true;
    else if (c == '0') s.zero = true;
    else if (c != '#') break;
  }
  // A width starts at 1-9 because a leading '0' was already taken as the zero flag, so "%05d"
  // reads as zero flag plus width 5.
  if (i < f.size() && f[i] >= '1' && f[i] <= '9') s.width = readNumber(f, i);
  if (i < f.size() && f[i] == '.') {
    ++i;
    // A '.' with no digits gives precision 0, as in Go.
    s.precision = readNumber(f, i);
  }
  return s;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  // Counts decoded runes, not bytes, so widths treat "中" as one character.
  for (size_t i = 0; i < s.size(); i += base::DecodeRune(s, i).size) ++n;
  return n;
}

bool isNumber(const FormatArg& a, char32_t verb) {
  // Only these pairs go through number(); %q of a whole number goes through appendValue as a
  // quoted rune instead.
  return (a.type() == Type::kInt || a.type() == Type::kUint) && (verb == 'd' || verb == 'v');
}

// A whole number with Go's sign flags, minimum digits (precision) and zero padding.
std::string number(const FormatArg& a, const Spec& s) {
  std::string digits;
  bool negative = false;
  if (a.type() == Type::kInt) {
    const int64_t v = a.integer();
    negative = v < 0;
    digits = std::to_string(v);
    // The '-' is removed so that precision zeros and zero padding go between the sign and the
    // digits.
    if (negative) digits.erase(0, 1);
  } else {
    digits = std::to_string(a.unsignedInteger());
  }
  // Precision 0 with the value 0 prints no digits, so "%.0d" of 0 gives "" and "%+.0d" gives "+".
  if (s.precision == 0 && digits == "0") digits.clear();
  // Precision is a minimum digit count: "%.3d" of 7 gives "007".
  if (s.precision > 0 && digits.size() < size_t(s.precision))
    digits.insert(0, size_t(s.precision) - digits.size(), '0');
  const std::string sign = negative ? "-" : s.plus ? "+" : s.space ? " " : "";
  // Zeros go between the sign and the digits; Go drops the zero flag under '-' or a precision.
  if (s.zero && !s.minus && s.precision < 0 && s.width > 0) {
    const size_t want = size_t(s.width);
    // The sign counts toward the width: "%05d" of -42 gives sign "-" and digits "42", 2 zeros are
    // added, and the result is "-0042".
    if (sign.size() + digits.size() < want) digits.insert(0, want - sign.size() - digits.size(), '0');
  }
  return sign + digits;
}

// One directive: the value in its verb's form, cut to the precision for texts, then padded
// with spaces to the width in characters (left-justified under '-').
void appendDirective(std::string& out, char32_t verb, const FormatArg& a, const Spec& s) {
  std::string v;
  if (isNumber(a, verb)) {
    v = number(a, s);
  } else {
    appendValue(v, verb, a);
    // Only texts under %s or %v are cut, and the cut counts runes: "%.2s" of "héllo" gives "hé".
    // Quoted texts, errors, durations and lists are never cut.
    const bool text = a.type() == Type::kText && (verb == 's' || verb == 'v');
    if (text && s.precision >= 0) {
      size_t cut = 0;
      for (int k = 0; k < s.precision && cut < v.size(); ++k) cut += base::DecodeRune(v, cut).size;
      v.resize(cut);
    }
  }
  const size_t n = runeCount(v);
  // No padding when no width was given or the value is already as wide; the zero flag has no
  // effect here, so any padding is spaces.
  const size_t pad = s.width > 0 && n < size_t(s.width) ? size_t(s.width) - n : 0;
  if (s.minus) {
    out += v;
    out.append(pad, ' ');
  } else {
    out.append(pad, ' ');
    out += v;
  }
}

}  // namespace

std::string FormatList(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  // A size guess only; the string grows past it as needed.
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size();) {
    // Text between directives is copied unchanged.
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    // A '%' as the last character.
    if (pct + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t at = pct + 1;
    const Spec spec = readSpec(format, at);
    // Flags, a width or a precision that run to the end with no verb, as in "%5".
    if (at == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is decoded as a whole rune, so a multibyte verb is named intact in its marker.
    const base::DecodedRune verb = base::DecodeRune(format, at);
    i = at + verb.size;
    // "%%" takes no argument, and any flags or width before it are ignored.
    if (verb.rune == '%') {
      out += '%';
    } else if (next == args.size()) {
      // With no argument left the verb is named in the marker: "%d" gives "%!d(MISSING)".
      out += "%!";
      base::AppendRune(out, verb.rune);
      out += "(MISSING)";
    } else {
      appendDirective(out, verb.rune, args[next++], spec);
    }
  }
  // Leftover arguments are listed after everything else, in order and comma-separated: "%!(EXTRA
  // int=1, string=x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += typeName(args[k]);
      out += '=';
      appendValue(out, 'v', args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace tarnwick::i18n
