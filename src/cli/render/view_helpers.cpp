#include "cli/render/view_helpers.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"
#include "cli/render/box.h"
#include "style/width.h"

namespace tarnwick::cli {

std::string viewSubhead(std::string_view text) { return dim("  " + std::string(text)); }
std::string viewMeta(std::string_view text) { return dim(text); }
std::string viewStatus(std::string_view text) { return accent(text); }
std::string viewHint(std::string_view text) { return dim("  " + std::string(text)); }

std::string viewMore(int count, std::string_view noun) {
  if (count <= 0) return "";
  return dim(fmt::format("  +{} more {}", count, noun));
}

std::string viewCompactPath(std::string_view text, int width) {
  return compactMiddle(oneLineText(text), std::max(width, 1));
}

std::string viewCompactText(std::string_view text, int width) {
  return compactEnd(oneLineText(text), std::max(width, 1));
}

namespace {

std::string_view trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace

std::pair<std::string, int> viewBodyPreview(std::string_view body, int budget) {
  body = trimTrailingNewlines(body);
  if (body.empty()) return {"", 0};
  const auto lines = style::Split(body, '\n');
  const int total = static_cast<int>(lines.size());
  if (budget <= 0 || budget >= total) return {std::string(body), 0};
  std::string out;
  for (int i = 0; i < budget; ++i) {
    if (i > 0) out += '\n';
    out.append(lines[i]);
  }
  return {out, total - budget};
}

std::string viewProtectLines(std::string_view text, int width) {
  if (width <= 0) width = 80;
  std::string out;
  bool first = true;
  for (std::string_view line : style::Split(text, '\n')) {
    if (!first) out += '\n';
    first = false;
    out += compactEnd(line, width);
  }
  return out;
}

int viewPadWidth(std::string_view label, int minimum) {
  return std::max(visibleWidth(label), minimum);
}

std::string oneLineText(std::string_view s) {
  std::string out;
  for (std::string_view f : base::Fields(s)) {
    if (!out.empty()) out += ' ';
    out.append(f);
  }
  return out;
}

std::string compactEnd(std::string_view s, int width) {
  if (width <= 0 || visibleWidth(s) <= width) return std::string(s);
  if (width == 1) return "…";
  return takeLeftWidth(s, width - 1) + "…";
}

std::string compactMiddle(std::string_view s, int width) {
  if (width <= 0 || visibleWidth(s) <= width) return std::string(s);
  if (width <= 3) return compactEnd(s, width);
  const int left = (width - 1) / 2;
  return takeLeftWidth(s, left) + "…" + takeRightWidth(s, width - left - 1);
}

std::string takeLeftWidth(std::string_view s, int width) {
  // Whole clusters while they fit; of the first that does not, the leading code points
  // that still do (a base character without the selector that widens it). Walking by
  // clusters keeps this linear however many marks a text carries.
  style::Segmenter seg(s);
  style::Segment g;
  int used = 0;
  size_t end = 0;
  while (seg.Next(g)) {
    if (used + g.width <= width) {
      used += g.width;
      end = seg.Position();
      continue;
    }
    const size_t start = end, clusterEnd = start + g.text.size();
    for (int k = 0; k < 64; ++k) {
      const size_t next = end + base::DecodeRune(s, end).size;
      if (next >= clusterEnd) break;  // the whole cluster was judged above
      if (used + style::ClusterWidth(s.substr(start, next - start)) > width) break;
      end = next;
    }
    break;
  }
  return std::string(s.substr(0, end));
}

std::string takeRightWidth(std::string_view s, int width) {
  // Whole clusters from the end, each at its own width: a code point at a time would
  // count a selector-widened character narrow and could start the cut with a bare
  // selector or joiner.
  std::vector<std::pair<size_t, int>> clusters;  // start offset and width
  style::Segmenter seg(s);
  style::Segment g;
  size_t start = 0;
  while (seg.Next(g)) {
    clusters.emplace_back(start, g.width);
    start = seg.Position();
  }
  size_t keep = s.size();
  int sum = 0;
  for (auto it = clusters.rbegin(); it != clusters.rend(); ++it) {
    if (sum + it->second > width) break;
    sum += it->second;
    keep = it->first;
  }
  return std::string(s.substr(keep));
}

}  // namespace tarnwick::cli
