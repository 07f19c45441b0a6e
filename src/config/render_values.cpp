// Value encodings of the TOML writer: strings, floats, lists and inline tables.
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/text.h"
#include "config/render.h"

namespace tarnwick::config {

namespace {

void appendEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  if (r > 0xFFFF) {
    out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
  } else {
    out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
  }
}

// Control characters a multi-line basic string may not hold raw (tab and line feed may).
bool needsMultilineEscape(char32_t r) { return (r < 0x20 && r != '\t' && r != '\n') || r == 0x7F; }

// Shortest round-trip digits of a finite v in scientific form ("-1.5e-05"), split into the
// sign, the digits without the point and the decimal exponent.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exp = 0;  // v = 0.d1d2... * 10^(exp+1), i.e. d1.d2... * 10^exp
};

// With no precision, std::to_chars in scientific format gives the shortest text that reads back as
// the same double. So 0.000015 yields "1.5e-05": negative false, digits "15", exp -5. The value
// must be finite, since only then is there an 'e' to split on; both formatters check isfinite
// first.
Decimal shortestDecimal(double v) {
  char buf[64];
  std::string_view sci(
      buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr - buf);
  Decimal d;
  if (sci.starts_with('-')) {
    d.negative = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  std::string_view exp = sci.substr(e + 1);
  // from_chars does not accept a leading plus, so "+03" is cut to "03" before parsing. A minus
  // stays and parses as a negative exponent.
  if (exp.starts_with('+')) exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), d.exp);
  return d;
}

// The digits laid out without exponent: Go's 'f' format with the shortest precision.
std::string plainDecimal(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  // A negative exponent puts the digits after the point, behind -exp-1 zeros: digits "15" with exp
  // -5 give "0." + "0000" + "15" = "0.000015".
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    return out + d.digits;
  }
  size_t point = static_cast<size_t>(d.exp) + 1;
  // When the digits do not reach past the point, they are padded with zeros and no point is
  // written: digits "15" with exp 3 give point 4 and "1500". Otherwise the point goes inside:
  // digits "12345" with exp 2 give "123.45".
  if (d.digits.size() <= point) {
    return out + d.digits + std::string(point - d.digits.size(), '0');
  }
  return out + d.digits.substr(0, point) + "." + d.digits.substr(point);
}

// Spells non-finite values as TOML does; a NaN gives "nan" whatever its sign bit.
std::string nonFinite(double v) {
  if (std::isnan(v)) return "nan";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

std::string tomlQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    // Decoding rune by rune keeps multi-byte characters whole. Printable ones are copied as they
    // were, and everything else goes through appendEscape.
    base::DecodedRune d = base::DecodeRune(s, i);
    i += d.size;
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (tomlPrintable(r)) {
      base::AppendRune(out, r);
    } else {
      appendEscape(out, r);
    }
  }
  out += '"';
  return out;
}

std::string tomlMultiline(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '"') {
      // Up to two quotes in a row may stand raw, but not against the closing delimiter.
      size_t run = s.find_first_not_of('"', i);
      if (run == std::string_view::npos) run = s.size();
      // A run of three or more quotes, or a run that ends the text, is escaped quote by quote. So
      // a""b keeps both quotes raw, while ab" ends as ab\" and the closing delimiter is not
      // lengthened.
      bool escape = run - i >= 3 || run == s.size();
      for (; i < run; ++i) out += escape ? "\\\"" : "\"";
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s, i);
    i += d.size;
    if (d.rune == '\\') {
      out += "\\\\";
    } else if (needsMultilineEscape(d.rune)) {
      // A carriage return, even in CRLF, may be read back as a plain line break.
      appendEscape(out, d.rune);
    } else {
      base::AppendRune(out, d.rune);
    }
  }
  return out;
}

std::string formatFloat(double v) {
  if (!std::isfinite(v)) return nonFinite(v);
  std::string out = plainDecimal(shortestDecimal(v));
  // The plain layout has no point for whole numbers (1500 gives "1500"), so ".0" is appended to
  // keep the TOML value a float: "1500.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string formatPrice(double v) {
  if (!std::isfinite(v)) return nonFinite(v);
  Decimal d = shortestDecimal(v);
  // Zero and exponents from -4 to 5 are written plainly and, unlike formatFloat, with no ".0"
  // added. Others go to scientific form with at least two exponent digits: 1234567 gives
  // "1.234567e+06" and 0.000015 gives "1.5e-05".
  if (v == 0 || (d.exp >= -4 && d.exp < 6)) return plainDecimal(d);
  std::string out = d.negative ? "-" : "";
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  return out + fmt::format("e{}{:02d}", d.exp < 0 ? '-' : '+', std::abs(d.exp));
}

std::string renderStringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += tomlQuote(items[i]);
  }
  return out + "]";
}

std::string renderStringMap(const StringMap& m) {
  // An empty map renders as "{}" with no inner spaces; otherwise entries appear in the map's
  // iteration order.
  if (m.empty()) return "{}";
  std::string out = "{ ";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    // Keys made only of ASCII letters, digits, '-' and '_' stay bare; others, such as a.b, are
    // quoted.
    out += renderTOMLKeyPart(k) + " = " + tomlQuote(v);
  }
  return out + " }";
}

bool isBareTOMLKey(std::string_view key) {
  // The empty key is never bare, so it is written quoted.
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string renderTOMLKeyPart(std::string_view key) {
  return isBareTOMLKey(key) ? std::string(key) : tomlQuote(key);
}

std::string renderRuleList(std::string_view name, const std::vector<std::string>& rules,
                           std::string_view example) {
  // With no rules, the key is written as a comment carrying the example, so the file shows the
  // setting without setting it.
  if (rules.empty()) return fmt::format("# {} = {}\n", name, example);
  return fmt::format("{} = {}\n", name, renderStringArray(rules));
}

std::string renderBotCredential(const BotConnectionCredential& c) {
  StringMap m;
  auto add = [&](const char* key, const std::string& v) {
    // Empty fields are left out, and a credential with none of them set renders as the empty
    // string rather than "{}".
    if (!v.empty()) m[key] = v;
  };
  add("app_id", c.AppID);
  add("app_secret_env", c.AppSecretEnv);
  add("account_id", c.AccountID);
  add("token_env", c.TokenEnv);
  return m.empty() ? std::string() : renderStringMap(m);
}

std::string renderBotSessionMappings(const std::vector<BotConnectionSessionMapping>& mappings) {
  std::string out = "[";
  for (size_t i = 0; i < mappings.size(); ++i) {
    const BotConnectionSessionMapping& m = mappings[i];
    // remote_id and session_id are always written, even when empty; the other three keys are
    // written only when set.
    StringMap t = {{"remote_id", m.RemoteID}, {"session_id", m.SessionID}};
    if (!m.Scope.empty()) t["scope"] = m.Scope;
    if (!m.WorkspaceRoot.empty()) t["workspace_root"] = m.WorkspaceRoot;
    if (!m.UpdatedAt.empty()) t["updated_at"] = m.UpdatedAt;
    if (i > 0) out += ", ";
    out += renderStringMap(t);
  }
  return out + "]";
}

}  // namespace tarnwick::config
