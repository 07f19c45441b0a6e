/*
 * Builds message content strings. PostContent turns text into a rich-text post with one paragraph
 * per line. It splits each line into text, link and mention elements and writes the JSON by hand,
 * so it has to check for valid UTF-8 before it writes anything. TextContent and CardContent build
 * their JSON with the library using lenient dumping, and feishuCodeError formats the platform's
 * error codes for messages.
 */
#include "bot/feishu/content.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace tarnwick::bot::feishu {

namespace {

using Json = nlohmann::json;

// JSON string escaping as the JSON library writes it: quotes, backslashes and control
// characters; UTF-8 passes through (the caller has checked it).
void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

/// One element of a post paragraph, written straight into the content.
struct Element {
  // These views point into the caller's line, so the line must outlive the Element.
  std::string_view tag;
  std::string_view a, b;  // link: text, href; mention: user_id, user_name; text: text
};

void appendElement(std::string& out, const Element& e) {
  // Keys are written in sorted order, the same order the JSON library uses for objects.
  if (e.tag == "a") {
    out += "{\"href\":";
    appendQuoted(out, e.b);
    out += ",\"tag\":\"a\",\"text\":";
    appendQuoted(out, e.a);
  } else if (e.tag == "at") {
    out += "{\"tag\":\"at\",\"user_id\":";
    appendQuoted(out, e.a);
    out += ",\"user_name\":";
    appendQuoted(out, e.b);
  } else {
    out += "{\"tag\":\"text\",\"text\":";
    appendQuoted(out, e.a);
  }
  out.push_back('}');
}

struct Match {
  size_t start = 0;
  size_t end = 0;
  Element element;
};

// "[label](target)" starting at i: a label up to the first "]", then "(" at once, then a
// target up to the first ")"; label and target at least one byte each.
bool linkAt(std::string_view line, size_t i, Match& m) {
  // For "[hi](x)" at i=0: close=3, line[4] is '(', end=6, which gives the span [0,7) with text
  // "hi" and href "x". "[](x)", "[a] (x)" and "[a]()" are rejected.
  size_t close = line.find(']', i + 1);
  if (close == std::string_view::npos || close == i + 1) return false;
  if (close + 1 >= line.size() || line[close + 1] != '(') return false;
  size_t end = line.find(')', close + 2);
  if (end == std::string_view::npos || end == close + 2) return false;
  m = {i, end + 1, {"a", line.substr(i + 1, close - i - 1), line.substr(close + 2, end - close - 2)}};
  return true;
}

constexpr std::string_view kAtOpen = "<at user_id=\"";
constexpr std::string_view kAtClose = "</at>";

// <at user_id="id">name</at> starting at i; the name runs to the first closing tag.
bool mentionAt(std::string_view line, size_t i, Match& m) {
  // For <at user_id="ou1">Ann</at> the id is "ou1" and the name is "Ann". An empty id is rejected,
  // but an empty name is allowed.
  if (line.substr(i, kAtOpen.size()) != kAtOpen) return false;
  size_t idStart = i + kAtOpen.size();
  size_t quote = line.find('"', idStart);
  if (quote == std::string_view::npos || quote == idStart) return false;
  if (quote + 1 >= line.size() || line[quote + 1] != '>') return false;
  size_t close = line.find(kAtClose, quote + 2);
  if (close == std::string_view::npos) return false;
  m = {i, close + kAtClose.size(),
       {"at", line.substr(idStart, quote - idStart), line.substr(quote + 2, close - quote - 2)}};
  return true;
}

// Every non-overlapping match of one pattern, left to right.
template <class F>
void findAll(std::string_view line, char first, F at, std::vector<Match>& out) {
  // After a match the search resumes at its end, so matches of one pattern never overlap. After a
  // miss it tries the next occurrence of the first character.
  size_t i = line.find(first);
  while (i != std::string_view::npos) {
    Match m;
    if (at(line, i, m)) {
      out.push_back(m);
      i = line.find(first, m.end);
    } else {
      i = line.find(first, i + 1);
    }
  }
}

void appendParagraph(std::string& out, std::string_view line, std::vector<Match>& matches) {
  matches.clear();
  findAll(line, '[', linkAt, matches);
  size_t links = matches.size();
  findAll(line, '<', mentionAt, matches);
  // Each pattern's matches are already in order, so sorting is needed only when both links and
  // mentions were found. stable_sort keeps a link ahead of a mention that starts at the same
  // place.
  if (links != matches.size() && links != 0) {
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.start < b.start; });
  }
  out.push_back('[');
  bool any = false;
  auto emit = [&](const Element& e) {
    if (any) out.push_back(',');
    appendElement(out, e);
    any = true;
  };
  size_t pos = 0;
  for (const Match& m : matches) {
    // A match that starts inside one already emitted is skipped, so where a link and a mention
    // overlap, the one that starts first wins.
    if (m.start < pos) continue;
    if (m.start > pos) emit({"text", line.substr(pos, m.start - pos), {}});
    emit(m.element);
    pos = m.end;
  }
  if (pos < line.size()) emit({"text", line.substr(pos), {}});
  // An empty line still gets one text element holding a space, so no paragraph is an empty array.
  if (!any) emit({"text", " ", {}});
  out.push_back(']');
}

std::string dumpLenient(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::expected<std::string, base::Error> PostContent(std::string_view text) {
  if (!base::ValidUTF8(text)) {
    return base::Fail(base::NewError("feishu post: text is not valid UTF-8"));
  }
  std::string out = "{\"zh_cn\":{\"content\":[";
  // Reserves room up front; escaping can make the output grow past the size of the text.
  out.reserve(text.size() * 2 + 64);
  std::vector<Match> matches;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    // Removes one trailing CR, so CRLF line endings give the same paragraphs as LF. An empty text
    // gives a single paragraph with a space in it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Each paragraph except the first is preceded by a comma.
    if (start != 0) out.push_back(',');
    appendParagraph(out, line, matches);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += "],\"title\":\"\"}}";
  return out;
}

// Lenient dumping replaces invalid UTF-8 instead of throwing.
std::string TextContent(std::string_view text) { return dumpLenient(Json{{"text", text}}); }

std::string CardContent(const InteractiveCard& card) {
  Json elements = Json::array();
  for (const InteractiveCardElement& el : card.Elements) {
    Json obj{{"tag", el.Tag}};
    if (!el.Content.empty()) obj["content"] = el.Content;
    auto actions = el.Extra.find("actions");
    // An "action" element that has "actions" in Extra takes only that key from Extra. Any other
    // element copies every Extra key, and those keys can overwrite tag and content.
    if (el.Tag == "action" && actions != el.Extra.end()) {
      obj["actions"] = actions->second;
    } else {
      for (const auto& [k, v] : el.Extra) obj[k] = v;
    }
    elements.push_back(std::move(obj));
  }
  Json c{{"header", {{"title", {{"tag", "plain_text"}, {"content", card.Header}}}}},
         {"elements", std::move(elements)}};
  return dumpLenient(c);
}

// For example (42, " bad ") gives "bad (code 42)", code 0 returns the message alone, and an empty
// message becomes "unknown error".
std::string feishuCodeError(int64_t code, std::string_view msg) {
  std::string m(base::TrimSpace(msg));
  if (m.empty()) m = "unknown error";
  if (code == 0) return m;
  return fmt::format("{} (code {})", m, code);
}

}  // namespace tarnwick::bot::feishu
