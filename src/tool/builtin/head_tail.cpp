#include "tool/builtin/head_tail.h"

#include "tool/output_limit.h"

namespace tarnwick::tool::builtin {
namespace {

// Up to three bytes before a cut may belong to the character the cut would split.
constexpr size_t kRuneSlack = 3;

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/// The byte length a lead byte announces (1 for anything that is no lead byte).
size_t runeLength(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

/// The end of head moved back so that no character is split.
size_t headCut(std::string_view head) {
  size_t end = head.size();
  for (size_t back = 1; back <= kRuneSlack + 1 && back <= end; ++back) {
    size_t i = end - back;
    if (isContinuation(head[i])) continue;
    return i + runeLength(head[i]) > end ? i : end;
  }
  return end;
}

}  // namespace

void HeadTail::Write(std::string_view data) {
  total_ += data.size();
  if (head_.size() < headSize_) {
    size_t take = std::min(headSize_ - head_.size(), data.size());
    head_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
  if (data.empty()) return;
  size_t keep = tailSize_ + kRuneSlack;
  if (data.size() >= keep) {
    tail_.assign(data.substr(data.size() - keep));
    return;
  }
  tail_.append(data);
  // Trimmed in batches, so each byte is moved a bounded number of times.
  if (tail_.size() > 2 * keep) tail_.erase(0, tail_.size() - keep);
}

HeadTail::Result HeadTail::Kept() const {
  uint64_t tailFrom = total_ - tail_.size();  // absolute position of tail_[0]
  bool whole = tailFrom == head_.size();
  if (whole && total_ <= headSize_ + tailSize_) return {head_ + tail_, std::nullopt};
  uint64_t headEnd = headCut(head_);
  uint64_t start = total_ > tailSize_ ? total_ - tailSize_ : 0;
  while (start > tailFrom && start > headEnd && isContinuation(tail_[start - tailFrom])) --start;
  if (start <= headEnd && whole) {
    return {head_ + tail_, std::nullopt};  // the two ends meet: nothing to drop
  }
  std::string marker = TruncationMarker(start - headEnd, total_);
  Result out;
  out.Cut = OutputCut{headEnd, marker.size(), start - headEnd};
  out.Text.reserve(headEnd + (total_ - start) + marker.size());
  out.Text.append(head_, 0, headEnd);
  out.Text += marker;
  out.Text.append(tail_, start - tailFrom);
  return out;
}

}  // namespace tarnwick::tool::builtin
