#include "i18n/format.h"

#include "base/text.h"

namespace tarnwick::i18n {
namespace {

using Type = FormatArg::Type;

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
  char32_t r = base::kRuneError;
  if (n >= 0 && n <= 0x10FFFF && !(n >= 0xD800 && n <= 0xDFFF)) r = static_cast<char32_t>(n);
  std::string s;
  base::AppendRune(s, r);
  const std::string q = base::GoQuote(s);
  std::string out = "'";
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '\\' && q[i + 1] == '"') continue;  // a double quote needs no escape here
    if (q[i] == '\'') out += '\\';
    out += q[i];
  }
  return out + "'";
}

void appendValue(std::string& out, char32_t verb, const FormatArg& a);

// Go's "%!v(type=value)" for a verb that does not fit its value.
void appendBadVerb(std::string& out, char32_t verb, const FormatArg& a) {
  out += "%!";
  base::AppendRune(out, verb);
  out += '(';
  if (a.type() == Type::kError && !a.error()) {
    out += "<nil>";
  } else {
    out += typeName(a);
    out += '=';
    appendValue(out, 'v', a);
  }
  out += ')';
}

void appendList(std::string& out, char32_t verb, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    appendValue(out, verb, FormatArg(items[i]));
  }
  out += ']';
}

void appendValue(std::string& out, char32_t verb, const FormatArg& a) {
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
        return void(out += quoteRune(u > 0x10FFFF ? -1 : static_cast<int64_t>(u)));
      }
      break;
    case Type::kBool:
      if (verb == 'v') return void(out += a.integer() ? "true" : "false");
      break;
    case Type::kError:
      if (!a.error()) {
        if (verb == 'v') return void(out += "<nil>");
        break;
      }
      if (text) return void(out += a.error().message());
      if (verb == 'q') return void(out += base::GoQuote(a.error().message()));
      break;
    case Type::kDuration: {
      const std::chrono::nanoseconds d(a.integer());
      if (text) return void(out += base::GoDuration(d));
      if (verb == 'q') return void(out += base::GoQuote(base::GoDuration(d)));
      if (verb == 'd') return void(out += std::to_string(a.integer()));
      break;
    }
    case Type::kList:
      if (text || verb == 'q' || verb == 'd') return appendList(out, verb, a.list());
      break;
  }
  appendBadVerb(out, verb, a);
}

}  // namespace

std::string FormatList(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size();) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    if (pct + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const base::DecodedRune verb = base::DecodeRune(format, pct + 1);
    i = pct + 1 + verb.size;
    if (verb.rune == '%') {
      out += '%';
    } else if (next == args.size()) {
      out += "%!";
      base::AppendRune(out, verb.rune);
      out += "(MISSING)";
    } else {
      appendValue(out, verb.rune, args[next++]);
    }
  }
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
