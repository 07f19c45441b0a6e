// The members of a JSON object exactly as written, for readers that keep a member's value
// as raw text (an undecoded result, a server entry that is written back unchanged).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base {

/// One member: its decoded name and the raw text of its value.
struct RawMember {
  std::string name;
  std::string_view raw;
};

/// The members of text, which must be valid JSON (check it first), in the order written
/// with repeated names kept; empty when the value is not an object.
std::vector<RawMember> JsonRawMembers(std::string_view text);

/// The raw value of the member field of text (valid JSON), chosen as the record readers
/// choose: the last member of exactly that name, else the first whose name equals it
/// ignoring ASCII case; nothing when there is none or text is not an object.
std::optional<std::string_view> JsonRawField(std::string_view text, std::string_view field);

/// The elements of text, which must be valid JSON, as written, in order; empty when the
/// value is not an array.
std::vector<std::string_view> JsonRawElements(std::string_view text);

/// Raw JSON as an encoder embeds it: white space outside strings dropped, < > & and the
/// line and paragraph separators escaped inside strings, every other byte kept.
std::string CompactRawJson(std::string_view raw);

}  // namespace tarnwick::base
