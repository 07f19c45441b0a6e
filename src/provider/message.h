// The vocabulary of model calls: chat messages, tool calls and schemas, requests, streamed
// chunks, token usage and prices. Message is also one line of a conversation log, so its
// JSON form is a stored format.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tarnwick::provider {

using Role = std::string;
inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

struct ImageURL {
  std::string URL;
  std::string Detail;
  bool operator==(const ImageURL&) const = default;
};

struct ContentPart {
  std::string Type;  // "text" or "image_url"
  std::string Text;
  std::optional<provider::ImageURL> ImageURL;
  bool operator==(const ContentPart&) const = default;
};

/// Raw JSON of a content value that is neither a text nor a parts list we built (an array
/// read back from a log). Kept as its compact encoding, which re-encodes to the same bytes.
struct RawContent {
  std::string json;
  bool operator==(const RawContent&) const = default;
};

/// A message's content: absent, a text, a list of parts, or a generic JSON value.
class Content {
 public:
  Content() = default;
  Content(std::string text) : v_(std::move(text)) {}
  Content(const char* text) : v_(std::string(text)) {}
  Content(std::vector<ContentPart> parts) : v_(std::move(parts)) {}
  Content(RawContent raw) : v_(std::move(raw)) {}

  bool Absent() const { return std::holds_alternative<std::monostate>(v_); }
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  const std::vector<ContentPart>* Parts() const { return std::get_if<std::vector<ContentPart>>(&v_); }
  const RawContent* Raw() const { return std::get_if<RawContent>(&v_); }
  bool operator==(const Content&) const = default;

 private:
  std::variant<std::monostate, std::string, std::vector<ContentPart>, RawContent> v_;
};

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;  // one JSON text
  bool operator==(const ToolCall&) const = default;
};

struct Message {
  provider::Role Role;
  provider::Content Content;
  std::string ReasoningContent;
  std::string ReasoningSignature;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;
  bool operator==(const Message&) const = default;
};

struct ToolSchema {
  std::string Name;
  std::string Description;
  std::string Parameters;  // raw JSON Schema, inserted verbatim
  bool operator==(const ToolSchema&) const = default;
};

struct Request {
  std::vector<Message> Messages;
  std::vector<ToolSchema> Tools;
  double Temperature = 0;
  int64_t MaxTokens = 0;  // 0 leaves the limit to the client
};

enum class ChunkType : int {
  kText = 0,
  kReasoning = 1,
  kToolCallStart = 2,
  kToolCallComplete = 3,
  kUsage = 4,
  kDone = 5,
  kError = 6,
};

struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t ReasoningTokens = 0;
  std::string FinishReason;
  bool operator==(const Usage&) const = default;
};

struct Chunk {
  ChunkType Type = ChunkType::kText;
  std::string Text;
  std::string Signature;
  std::shared_ptr<provider::ToolCall> ToolCall;
  std::shared_ptr<provider::Usage> Usage;
  base::Error Err;
};

/// Prices per million tokens.
struct Pricing {
  double CacheHit = 0;
  double Input = 0;
  double Output = 0;
  std::string Currency;

  /// The currency symbol; "¥" when none is set.
  std::string Symbol() const;
  /// Cost of one answer: output tokens plus cache-miss input plus cache-hit input.
  double Cost(const Usage& u) const;

  bool operator==(const Pricing&) const = default;
};

/// Symbol of a possibly absent pricing.
std::string PricingSymbol(const Pricing* p);

/// The construction record of one provider.
struct Config {
  std::string Name;
  std::string BaseURL;
  std::string Model;
  std::string APIKey;
  std::map<std::string, std::any> Extra;

  /// The Extra value under key when it holds a T, else nullptr.
  template <class T>
  const T* ExtraAs(const std::string& key) const {
    auto it = Extra.find(key);
    if (it == Extra.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }
  /// The Extra text under key; "" when absent or not a text.
  std::string ExtraString(const std::string& key) const {
    const std::string* v = ExtraAs<std::string>(key);
    return v ? *v : std::string();
  }
};

/// Concatenated text of "text" parts; the text itself; "" when absent; the JSON text of a
/// generic value.
std::string ContentString(const Content& c);
/// Bytes for budgeting: text lengths plus image URL lengths.
int64_t ContentLen(const Content& c);

/// The conversation-log encoding of one message: keys in declared order, empty fields
/// omitted, an empty text content written as "", HTML-safe escaping.
std::string MarshalMessage(const Message& m);
/// The JSON of a content value alone ("null" when absent).
std::string MarshalContent(const Content& c);
/// Reads one message; a text content stays a text, an array becomes RawContent.
std::expected<Message, base::Error> UnmarshalMessage(std::string_view json);

}  // namespace tarnwick::provider
