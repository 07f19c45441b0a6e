#include "bot/feishu/content.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace tarnwick::bot::feishu {

namespace {

using Json = nlohmann::json;

struct Match {
  size_t start = 0;
  size_t end = 0;
  Json element;
};

// "[label](target)" starting at i: a label up to the first "]", then "(" at once, then a
// target up to the first ")"; label and target at least one byte each.
bool linkAt(std::string_view line, size_t i, Match& m) {
  size_t close = line.find(']', i + 1);
  if (close == std::string_view::npos || close == i + 1) return false;
  if (close + 1 >= line.size() || line[close + 1] != '(') return false;
  size_t end = line.find(')', close + 2);
  if (end == std::string_view::npos || end == close + 2) return false;
  m = {i, end + 1,
       Json{{"tag", "a"},
            {"text", line.substr(i + 1, close - i - 1)},
            {"href", line.substr(close + 2, end - close - 2)}}};
  return true;
}

constexpr std::string_view kAtOpen = "<at user_id=\"";
constexpr std::string_view kAtClose = "</at>";

// <at user_id="id">name</at> starting at i; the name runs to the first closing tag.
bool mentionAt(std::string_view line, size_t i, Match& m) {
  if (line.substr(i, kAtOpen.size()) != kAtOpen) return false;
  size_t idStart = i + kAtOpen.size();
  size_t quote = line.find('"', idStart);
  if (quote == std::string_view::npos || quote == idStart) return false;
  if (quote + 1 >= line.size() || line[quote + 1] != '>') return false;
  size_t close = line.find(kAtClose, quote + 2);
  if (close == std::string_view::npos) return false;
  m = {i, close + kAtClose.size(),
       Json{{"tag", "at"},
            {"user_id", line.substr(idStart, quote - idStart)},
            {"user_name", line.substr(quote + 2, close - quote - 2)}}};
  return true;
}

// Every non-overlapping match of one pattern, left to right.
template <class F>
void findAll(std::string_view line, char first, F at, std::vector<Match>& out) {
  size_t i = line.find(first);
  while (i != std::string_view::npos) {
    Match m;
    if (at(line, i, m)) {
      out.push_back(std::move(m));
      i = line.find(first, out.back().end);
    } else {
      i = line.find(first, i + 1);
    }
  }
}

Json textElement(std::string_view text) { return Json{{"tag", "text"}, {"text", text}}; }

Json paragraph(std::string_view line) {
  std::vector<Match> matches;
  findAll(line, '[', linkAt, matches);
  findAll(line, '<', mentionAt, matches);
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.start < b.start; });
  Json elements = Json::array();
  size_t pos = 0;
  for (Match& m : matches) {
    if (m.start < pos) continue;
    if (m.start > pos) elements.push_back(textElement(line.substr(pos, m.start - pos)));
    elements.push_back(std::move(m.element));
    pos = m.end;
  }
  if (pos < line.size()) elements.push_back(textElement(line.substr(pos)));
  if (elements.empty()) elements.push_back(textElement(" "));
  return elements;
}

std::string dumpLenient(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::expected<std::string, base::Error> PostContent(std::string_view text) {
  if (!base::ValidUTF8(text)) {
    return base::Fail(base::NewError("feishu post: text is not valid UTF-8"));
  }
  Json content = Json::array();
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    content.push_back(paragraph(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return Json{{"zh_cn", {{"title", ""}, {"content", std::move(content)}}}}.dump();
}

std::string TextContent(std::string_view text) { return dumpLenient(Json{{"text", text}}); }

std::string CardContent(const InteractiveCard& card) {
  Json elements = Json::array();
  for (const InteractiveCardElement& el : card.Elements) {
    Json obj{{"tag", el.Tag}};
    if (!el.Content.empty()) obj["content"] = el.Content;
    auto actions = el.Extra.find("actions");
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

std::string feishuCodeError(int64_t code, std::string_view msg) {
  std::string m(base::TrimSpace(msg));
  if (m.empty()) m = "unknown error";
  if (code == 0) return m;
  return fmt::format("{} (code {})", m, code);
}

}  // namespace tarnwick::bot::feishu
