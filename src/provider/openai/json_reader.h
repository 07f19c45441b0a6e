// A strict, single-pass JSON reader for decoding small wire records into typed fields
// without building a document tree. Stream events arrive by the hundred thousand per
// second at worst, and a generic tree costs several microseconds each.
//
// Decoding follows the typed decoder the services are written against: the whole text
// must be valid JSON (a syntax error wins over everything), a member of the wrong type is
// an error reported after the rest was read, null leaves a field as it was, unknown
// members are skipped, nesting past base::kMaxJsonDepth is a syntax error, invalid UTF-8 in
// strings becomes U+FFFD and so do unpaired surrogate escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::provider::openai {

class JsonReader {
 public:
  enum class Kind { kObject, kArray, kString, kNumber, kBool, kNull, kEnd };

  explicit JsonReader(std::string_view text) : s_(text) {}

  /// The kind of the next value (skipping white space); kEnd at the end of the text or
  /// after a syntax error.
  Kind Peek();

  /// Reads "{" and prepares for members. Only when Peek() is kObject.
  void BeginObject();
  /// Reads the next member's key and its ":"; false at "}" (consumed) or on an error.
  bool NextMember(std::string_view& key);
  /// Reads "[" and prepares for elements. Only when Peek() is kArray.
  void BeginArray();
  /// True when another element follows (its "," consumed); false at "]" or on an error.
  bool NextElement();

  /// Typed members: null keeps out unchanged; another type records a type error naming
  /// field and skips the value.
  void Text(std::string_view field, std::string& out);
  void Int(std::string_view field, int64_t& out);
  /// Records a type error for the value at hand and skips it.
  void Mismatch(std::string_view field, std::string_view want);
  /// Skips one value of any kind, checking its syntax.
  void Skip();

  /// Call after the top-level value: only white space may follow.
  void End();
  /// The first syntax error, else the first type error, else nothing.
  base::Error Err() const;

 private:
  bool fail(std::string message);
  void skipSpace();
  bool expect(char c, std::string_view context);
  bool string(std::string* out);
  bool escape(std::string* out);
  bool number(std::string_view* literal);
  bool literal(std::string_view word);
  bool key(std::string_view& out);
  bool scalar();
  bool afterMember(bool inObject);
  // Reads the closing bracket of the container at hand; always false.
  bool close();
  std::string describeHere(std::string_view context) const;

  std::string_view s_;
  size_t pos_ = 0;
  std::string keyScratch_;
  bool syntaxFailed_ = false;
  std::string syntaxErr_;
  std::string typeErr_;
  // Whether a container was just opened, so the first member or element has no comma.
  bool first_ = false;
  // Containers opened by BeginObject/BeginArray and not yet closed; Skip counts on from it.
  size_t depth_ = 0;
};

}  // namespace tarnwick::provider::openai
