// A JSON document held as written: every scalar keeps its exact spelling (numbers, string
// escapes), so that a rewrite changes only what an edit touches. Parsing and writing walk
// without recursion, and nesting deeper than base::kMaxJsonDepth is refused.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::tool::builtin {

class RawJson {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  using Node = size_t;
  struct Member {
    std::string Key;  // decoded
    Node Value;
  };

  /// Parses one complete JSON value (surrounding white space allowed).
  static std::expected<RawJson, base::Error> Parse(std::string_view text);

  Node Root() const { return root_; }
  Type TypeOf(Node n) const { return nodes_[n].type; }
  /// An object's members in document order (duplicates included).
  const std::vector<Member>& Members(Node n) const { return nodes_[n].members; }
  const std::vector<Node>& Items(Node n) const { return nodes_[n].items; }
  /// The decoded text of a string node; nothing for other types.
  std::optional<std::string> StringValue(Node n) const;

  /// New nodes, for edits. A string is encoded as the writer encodes it; raw is a scalar
  /// token taken as it is ("null", "3").
  Node AddString(std::string_view value);
  Node AddScalar(Type t, std::string raw);
  Node AddArray(std::vector<Node> items);
  Node AddObject(std::vector<Member> members);

  /// The value indented one space per level with a space after each colon, every object's
  /// keys in ascending byte order (of keys given twice the last counts), empty containers
  /// as {} and [], and < > & U+2028 U+2029 inside strings written as \u escapes.
  std::string Indented(Node n) const;

 private:
  struct Entry {
    Type type = Type::kNull;
    std::string raw;
    std::vector<Member> members;
    std::vector<Node> items;
  };
  std::vector<Entry> nodes_;
  Node root_ = 0;
};

/// Member lists with the lookup rules of a decoded JSON object (the last of equal keys).
const RawJson::Member* findMember(const std::vector<RawJson::Member>& m, std::string_view key);
void setMember(std::vector<RawJson::Member>& m, std::string_view key, RawJson::Node value);
void eraseMember(std::vector<RawJson::Member>& m, std::string_view key);

}  // namespace tarnwick::tool::builtin
