// A bounded copy of a stream of output: its first and last bytes and the count of what
// lies between, so that memory does not grow with a chatty command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tool/output_limit.h"

namespace tarnwick::tool::builtin {

/// Keeps the first headSize and the last tailSize bytes written. Not thread-safe: one
/// writer, then Text.
class HeadTail {
 public:
  HeadTail(size_t headSize, size_t tailSize) : headSize_(headSize), tailSize_(tailSize) {}

  void Write(std::string_view data);
  /// Bytes written so far.
  uint64_t Total() const { return total_; }

  /// The whole output when nothing had to be dropped; otherwise the head, the turn loop's
  /// truncation marker with the dropped and total byte counts, and the tail. The head's
  /// end and the tail's start are moved back to character boundaries.
  std::string Text() const { return Kept().Text; }

  struct Result {
    std::string Text;
    std::optional<OutputCut> Cut;  // where the marker sits, when something was dropped
  };
  /// Text, and where its marker sits.
  Result Kept() const;

 private:
  size_t headSize_;
  size_t tailSize_;
  std::string head_;
  std::string tail_;  // the newest bytes after the head, at least tailSize_ + 3 of them
  uint64_t total_ = 0;
};

}  // namespace tarnwick::tool::builtin
