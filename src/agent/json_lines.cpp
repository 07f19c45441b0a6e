/*
 * Walks a buffer line by line: each step finds the next line feed, trims JSON white space, skips
 * blank lines and hands the line to simdjson. The first line it rejects records where that line
 * began, so Rest gives everything from there to the strict reader.
 */
#include "agent/json_lines.h"

#include "base/json.h"

namespace tarnwick::agent {

JsonLines::JsonLines(std::string_view data, size_t readable)
    : data_(data), readable_(readable < data.size() ? data.size() : readable), rest_(data.size()) {
  if (!parser_.get()) {
    rest_ = 0;  // no parser: everything goes to the strict reader
    pos_ = data_.size();
  }
}

std::optional<simdjson::dom::element> JsonLines::Next() {
  while (pos_ < data_.size()) {
    size_t start = pos_;
    size_t newline = data_.find('\n', pos_);
    size_t end = newline == std::string_view::npos ? data_.size() : newline;
    pos_ = newline == std::string_view::npos ? data_.size() : newline + 1;
    size_t first = start;
    while (first < end && base::IsJsonSpace(data_[first])) ++first;
    size_t last = end;
    while (last > first && base::IsJsonSpace(data_[last - 1])) --last;
    if (first == last) continue;
    std::string_view text = data_.substr(first, last - first);
    // In place only when SIMDJSON_PADDING readable bytes follow the trimmed end; otherwise
    // simdjson is asked to copy the line into its own padded buffer.
    bool inPlace = last + simdjson::SIMDJSON_PADDING <= readable_;
    simdjson::dom::element value;
    if (parser_.get()->parse(text.data(), text.size(), !inPlace).get(value) != simdjson::SUCCESS) {
      rest_ = start;
      pos_ = data_.size();
      return std::nullopt;
    }
    line_ = text;
    return value;
  }
  return std::nullopt;
}

}  // namespace tarnwick::agent
