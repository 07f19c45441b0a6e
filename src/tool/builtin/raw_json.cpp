/*
 * Parses JSON into a flat table of nodes that keeps each scalar's token text, so values that are
 * not edited are written back exactly as spelled. The output has sorted keys and a one-space
 * indent. Parse is an iterative loop over a stack of open containers, with Parser supplying tokens
 * and error texts that carry the offending character and offset. The Add functions append nodes to
 * the same table and return their indices, and Indented walks the tree with an explicit stack.
 * Member lists are plain vectors that may hold duplicate keys: findMember and sortedMembers let
 * the last one win, and setMember removes every earlier copy.
 */
#include "tool/builtin/raw_json.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace tarnwick::tool::builtin {
namespace {

// Only the four JSON whitespace characters count.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A raw string token with the characters that must not appear literally in an HTML
// context (and the two JavaScript line separators) escaped; escapes already there stay.
std::string htmlSafe(std::string_view tok) {
  std::string out;
  out.reserve(tok.size());
  for (size_t i = 0; i < tok.size(); ++i) {
    char c = tok[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (tok.substr(i, 3) == "\xE2\x80\xA8")
      out += "\\u2028", i += 2;
    else if (tok.substr(i, 3) == "\xE2\x80\xA9")
      out += "\\u2029", i += 2;
    else
      out += c;
  }
  return out;
}

// Token scanner over the text. pos_ is public and is also moved by Parse. Each token method leaves
// pos_ just past its token on success, or at the character the error names.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}
  std::string_view s_;
  size_t pos_ = 0;

  // Names the character at pos_, or reports end of input when pos_ is past the end, so callers set
  // pos_ before calling.
  base::Error syntax(std::string_view what) const {
    if (pos_ >= s_.size()) return base::NewError("unexpected end of JSON input");
    return base::NewError(fmt::format("invalid character {} {} (offset {})",
                                      base::GoQuote(std::string(1, s_[pos_])), what, pos_));
  }
  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  // A string token starting at pos_; its end is pos_ afterwards.
  std::expected<std::string_view, base::Error> stringToken() {
    // start is the opening quote, so the returned token includes both quotes.
    size_t start = pos_++;
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') return s_.substr(start, ++pos_ - start);
      // Raw control characters below 0x20 are rejected inside strings.
      if (c < 0x20) return base::Fail(syntax("in string literal"));
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) break;
      char e = s_[pos_ + 1];
      if (e == 'u') {
        if (base::DecodeJsonUnicodeEscape(s_, pos_).size == 0) {
          pos_ += 2;
          return base::Fail(syntax("in \\u hexadecimal character escape"));
        }
        pos_ += 6;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        ++pos_;
        return base::Fail(syntax("in string escape code"));
      }
      pos_ += 2;
    }
    // An unterminated string, or one ending in a backslash, is reported as unexpected end of input
    // because pos_ is set to the end.
    pos_ = s_.size();
    return base::Fail(syntax(""));
  }
  // Follows the JSON number grammar, where a leading zero takes no further digits. "01" yields the
  // token "0", and Parse then rejects the 1 after the top-level value.
  std::expected<std::string_view, base::Error> numberToken() {
    size_t start = pos_;
    // Only called when the current character is '-' or a digit, so this read is within the text.
    if (s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (pos_ < s_.size() && isDigit(s_[pos_])) {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    } else {
      return base::Fail(syntax("in numeric literal"));
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_]))
        return base::Fail(syntax("after decimal point in numeric literal"));
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_]))
        return base::Fail(syntax("in exponent of numeric literal"));
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }
  std::expected<std::string_view, base::Error> literalToken(std::string_view word) {
    size_t k = 0;
    while (k < word.size() && pos_ < s_.size() && s_[pos_] == word[k]) ++pos_, ++k;
    if (k == word.size()) return word;
    return base::Fail(syntax("in literal " + std::string(word)));
  }
};

}  // namespace

// Each pass of the outer loop reads one value. A non-empty container just opened continues the
// outer loop for its first element. After a scalar or an empty container, the inner loop pops
// finished containers and leaves after a comma. Nodes enter the table in document order.
std::expected<RawJson, base::Error> RawJson::Parse(std::string_view text) {
  RawJson doc;
  Parser p(text);
  std::vector<Node> open;  // containers being filled
  std::string key;         // the pending member name when the innermost is an object
  // Links the new node to the innermost open container, or makes it the root. key is moved out, so
  // memberName must run before each object value.
  auto attach = [&](Entry e) {
    Node n = doc.nodes_.size();
    doc.nodes_.push_back(std::move(e));
    if (open.empty()) {
      doc.root_ = n;
    } else if (doc.nodes_[open.back()].type == Type::kObject) {
      doc.nodes_[open.back()].members.push_back({std::move(key), n});
    } else {
      doc.nodes_[open.back()].items.push_back(n);
    }
    return n;
  };
  // Reads `"key" :` inside an object.
  auto memberName = [&]() -> base::Status {
    p.skipSpace();
    if (p.pos_ >= text.size() || text[p.pos_] != '"') {
      return base::Fail(p.syntax("looking for beginning of object key string"));
    }
    auto tok = p.stringToken();
    if (!tok) return base::Fail(tok.error());
    // Keys are stored decoded, and duplicate keys all stay as separate members.
    key = base::JsonUnquote(*tok);
    p.skipSpace();
    if (p.pos_ >= text.size() || text[p.pos_] != ':') {
      return base::Fail(p.syntax("after object key"));
    }
    ++p.pos_;
    return {};
  };
  for (;;) {
    // A value is expected here.
    p.skipSpace();
    if (p.pos_ >= text.size()) return base::Fail(p.syntax(""));
    char c = text[p.pos_];
    bool closed = false;
    if (c == '{' || c == '[') {
      // Nesting is bounded by base::kMaxJsonDepth, checked before each push.
      if (open.size() >= base::kMaxJsonDepth) return base::Fail(base::JsonDepthError(c));
      open.push_back(attach(Entry{c == '{' ? Type::kObject : Type::kArray, "", {}, {}}));
      ++p.pos_;
      p.skipSpace();
      // An empty {} or [] is closed at once and then handled like any finished value.
      if (p.pos_ < text.size() && text[p.pos_] == (c == '{' ? '}' : ']')) {
        ++p.pos_;
        open.pop_back();
        closed = true;
      } else if (c == '{') {
        if (auto st = memberName(); !st) return base::Fail(st.error());
        continue;
      } else {
        continue;
      }
    }
    if (!closed) {
      std::expected<std::string_view, base::Error> tok;
      Type t = Type::kNull;
      if (c == '"')
        tok = p.stringToken(), t = Type::kString;
      else if (c == '-' || isDigit(c))
        tok = p.numberToken(), t = Type::kNumber;
      else if (c == 't')
        tok = p.literalToken("true"), t = Type::kBool;
      else if (c == 'f')
        tok = p.literalToken("false"), t = Type::kBool;
      else if (c == 'n')
        tok = p.literalToken("null"), t = Type::kNull;
      else
        return base::Fail(p.syntax("looking for beginning of value"));
      if (!tok) return base::Fail(tok.error());
      // raw is the exact token text: 1.50 stays 1.50, and a string keeps its quotes and escapes.
      attach(Entry{t, std::string(*tok), {}, {}});
    }
    // After a value: close containers or move to the next element.
    for (;;) {
      p.skipSpace();
      if (open.empty()) {
        // Only whitespace may follow the top-level value.
        if (p.pos_ != text.size()) return base::Fail(p.syntax("after top-level value"));
        return doc;
      }
      bool isObject = doc.nodes_[open.back()].type == Type::kObject;
      if (p.pos_ >= text.size()) return base::Fail(p.syntax(""));
      char d = text[p.pos_];
      if (d == (isObject ? '}' : ']')) {
        ++p.pos_;
        open.pop_back();
        continue;
      }
      if (d != ',') {
        return base::Fail(
            p.syntax(isObject ? "after object key:value pair" : "after array element"));
      }
      ++p.pos_;
      if (isObject) {
        if (auto st = memberName(); !st) return base::Fail(st.error());
      }
      break;
    }
  }
}

// Decodes the raw token, and gives nothing for a node that is not a string, such as a numeric id.
std::optional<std::string> RawJson::StringValue(Node n) const {
  if (nodes_[n].type != Type::kString) return std::nullopt;
  return base::JsonUnquote(nodes_[n].raw);
}

RawJson::Node RawJson::AddString(std::string_view value) {
  // The value is stored quoted, as a raw token, so it is written out like a parsed string.
  return AddScalar(Type::kString, base::JsonQuote(value, true));
}

// raw must already be JSON text for t; Indented writes non-string scalars verbatim.
RawJson::Node RawJson::AddScalar(Type t, std::string raw) {
  nodes_.push_back(Entry{t, std::move(raw), {}, {}});
  return nodes_.size() - 1;
}

RawJson::Node RawJson::AddArray(std::vector<Node> items) {
  nodes_.push_back(Entry{Type::kArray, "", {}, std::move(items)});
  return nodes_.size() - 1;
}

// Members keep the given order; sorting happens only when writing.
RawJson::Node RawJson::AddObject(std::vector<Member> members) {
  nodes_.push_back(Entry{Type::kObject, "", std::move(members), {}});
  return nodes_.size() - 1;
}

namespace {

// An object's members sorted by key, the last of equal keys kept.
std::vector<RawJson::Member> sortedMembers(const std::vector<RawJson::Member>& m) {
  std::vector<RawJson::Member> sorted = m;
  // stable_sort keeps equal keys in their original order, so skipping each member followed by an
  // equal key keeps the last. For example, [b:1, a:2, b:3] becomes [a:2, b:3].
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.Key < b.Key; });
  std::vector<RawJson::Member> out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1].Key == sorted[i].Key) continue;
    out.push_back(std::move(sorted[i]));
  }
  return out;
}

}  // namespace

// Writes without recursion: each Frame holds a filled container and the index of its next child.
// The indent in spaces equals the stack depth, one per level, and nothing follows the closing
// bracket of n.
std::string RawJson::Indented(Node n) const {
  struct Frame {
    Node node;
    std::vector<Member> members;  // objects, sorted
    size_t next = 0;
  };
  std::string out;
  std::vector<Frame> stack;
  auto newline = [&](size_t depth) {
    out += '\n';
    out.append(depth, ' ');
  };
  // Writes a scalar or an empty container, or opens a frame for a filled one.
  auto begin = [&](Node v) {
    const Entry& e = nodes_[v];
    if (e.type == Type::kString)
      out += htmlSafe(e.raw);
    else if (e.type == Type::kObject && e.members.empty())
      out += "{}";
    else if (e.type == Type::kArray && e.items.empty())
      out += "[]";
    else if (e.type == Type::kObject)
      out += '{', stack.push_back({v, sortedMembers(e.members)});
    else if (e.type == Type::kArray)
      out += '[', stack.push_back({v, {}});
    else
      out += e.raw;
  };
  begin(n);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Entry& e = nodes_[f.node];
    bool isObject = e.type == Type::kObject;
    size_t count = isObject ? f.members.size() : e.items.size();
    size_t depth = stack.size();
    // Once all children are written, the container closes on a new line one level out, so the
    // root's closing brace sits at column 0.
    if (f.next == count) {
      newline(depth - 1);
      out += isObject ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out += ',';
    newline(depth);
    Node child;
    if (isObject) {
      // Keys are quoted again from their decoded form, so a key's original escapes are not kept.
      out += base::JsonQuote(f.members[f.next].Key, true);
      out += ": ";
      child = f.members[f.next].Value;
    } else {
      child = e.items[f.next];
    }
    ++f.next;
    begin(child);  // may push: f is not used after this
  }
  return out;
}

// Searches from the back, so among duplicate keys the last is found, as in sortedMembers.
const RawJson::Member* findMember(const std::vector<RawJson::Member>& m, std::string_view key) {
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    if (it->Key == key) return &*it;
  }
  return nullptr;
}

void setMember(std::vector<RawJson::Member>& m, std::string_view key, RawJson::Node value) {
  // Erasing first leaves exactly one member with key, now at the end.
  eraseMember(m, key);
  m.push_back({std::string(key), value});
}

void eraseMember(std::vector<RawJson::Member>& m, std::string_view key) {
  // Removes every member with key; when there is none, nothing changes.
  std::erase_if(m, [&](const RawJson::Member& x) { return x.Key == key; });
}

}  // namespace tarnwick::tool::builtin
