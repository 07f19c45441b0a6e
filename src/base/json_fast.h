// Fast reading of JSON from outside with simdjson's DOM, beside a strict reader that stays
// the reference: a caller takes simdjson's result only for input whose every member it
// reads has the kind it wants, and otherwise hands the same input to its strict reader,
// whose result and error text stand. simdjson's own error texts are never shown.
//
// simdjson's pitfalls, handled here: input needs SIMDJSON_PADDING readable bytes past its
// end (or a copy); the parser's default nesting limit is 1,024, so parsers are made with
// kMaxJsonDepth; a parser keeps buffers sized for the largest input it has seen.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tarnwick::base {

/// The current thread's simdjson parser, on loan while this object lives. The thread keeps
/// its parser between loans, so its buffers are already sized; a nested loan on the same
/// thread gets a parser of its own, and a parser grown past 64 MiB by a huge input is not
/// kept. get() is nullptr when no parser could be made.
class FastJsonParser {
 public:
  FastJsonParser();
  ~FastJsonParser();
  FastJsonParser(const FastJsonParser&) = delete;
  FastJsonParser& operator=(const FastJsonParser&) = delete;

  simdjson::dom::parser* get() const { return parser_; }

 private:
  simdjson::dom::parser* parser_ = nullptr;
  std::unique_ptr<simdjson::dom::parser> own_;  // when the thread's parser is on loan
};

/// The members of obj under the given keys, the last of equal keys winning as in the
/// strict readers; other keys are passed over.
template <size_t N>
std::array<std::optional<simdjson::dom::element>, N> LastMembers(
    simdjson::dom::object obj, const std::array<std::string_view, N>& keys) {
  std::array<std::optional<simdjson::dom::element>, N> out;
  for (auto field : obj) {
    for (size_t i = 0; i < N; ++i) {
      if (keys[i] == field.key) {
        out[i] = field.value;
        break;
      }
    }
  }
  return out;
}

/// True for a member that is absent or null, which typed readers leave as it was.
inline bool AbsentMember(const std::optional<simdjson::dom::element>& v) {
  return !v || v->type() == simdjson::dom::element_type::NULL_VALUE;
}

/// A text member: absent or null leaves out as it is, a text is viewed; false for any
/// other kind.
inline bool TextMember(const std::optional<simdjson::dom::element>& v, std::string_view& out) {
  if (AbsentMember(v)) return true;
  if (v->type() != simdjson::dom::element_type::STRING) return false;
  out = v->get_string().value_unsafe();
  return true;
}

/// A signed integer member: absent or null leaves out as it is; false for any other kind
/// (a float or an integer past int64 included).
inline bool IntMember(const std::optional<simdjson::dom::element>& v, int64_t& out) {
  if (AbsentMember(v)) return true;
  if (v->type() != simdjson::dom::element_type::INT64) return false;
  out = v->get_int64().value_unsafe();
  return true;
}

}  // namespace tarnwick::base
