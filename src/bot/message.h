// The platform-neutral contract between the chat-bot gateway and the chat platforms: the
// records of one received and one sent message, and the interface every platform's
// adapter implements. Adapters live in packages nested under this one and depend on it.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace tarnwick::bot {

/// Names a chat platform: one of the three constants below.
using Platform = std::string;
inline constexpr std::string_view kPlatformQQ = "qq";
inline constexpr std::string_view kPlatformFeishu = "feishu";
inline constexpr std::string_view kPlatformWeixin = "weixin";

/// The kind of conversation a message came from. Values other than these are accepted
/// and scoped per chat and user.
using ChatType = std::string;
inline constexpr std::string_view kChatDM = "dm";
inline constexpr std::string_view kChatGroup = "group";
inline constexpr std::string_view kChatGuild = "guild";
inline constexpr std::string_view kChatDirect = "direct";
inline constexpr std::string_view kChatThread = "thread";

/// The five values of a message that decide which chat session it belongs to.
struct SessionScope {
  bot::Platform Platform;
  bot::ChatType ChatType;
  std::string ChatID;
  std::string UserID;
  std::string ThreadID;
};

/// One message from a chat user, made by an adapter and delivered through its queue.
/// A button press arrives as one of these too, with the button's command as Text.
struct InboundMessage {
  bot::Platform Platform;
  bot::ChatType ChatType;
  std::string ChatID;
  std::string UserID;
  std::string UserName;
  std::string Text;
  std::string MessageID;
  std::string ThreadID;
  std::vector<std::string> MediaURLs;
  /// The platform's own event object, for the adapter alone; never serialised.
  std::any Raw;

  SessionScope Session() const { return {Platform, ChatType, ChatID, UserID, ThreadID}; }
};

struct InlineKeyboardButton {
  std::string ID;
  std::string Label;
  /// 0 plain; the gateway uses 1 for allowing and 2 for refusing.
  int Style = 0;
  /// The command a press sends back, such as "/approve 7".
  std::string CallbackID;
};

struct InlineKeyboardRow {
  std::vector<InlineKeyboardButton> Buttons;
};

struct InlineKeyboard {
  std::vector<InlineKeyboardRow> Rows;
};

struct InteractiveCardElement {
  /// "markdown" (Content is the text) or "action" (Extra["actions"] lists the buttons).
  std::string Tag;
  std::string Content;
  std::map<std::string, nlohmann::json> Extra;
};

struct InteractiveCard {
  std::string Header;
  std::vector<InteractiveCardElement> Elements;
};

/// One message the bot sends. Text is complete by itself, also with a keyboard or card.
struct OutboundMessage {
  std::string ChatID;
  bot::ChatType ChatType;
  std::string Text;
  std::vector<std::string> MediaURLs;
  std::string ReplyToMsgID;
  std::shared_ptr<const InlineKeyboard> Keyboard;
  std::shared_ptr<const InteractiveCard> Card;
};

/// What Send reports; the gateway ignores it.
struct SendResult {
  std::string MessageID;
  std::optional<base::Error> Err;
};

/// The serialised forms (field order as declared, empty optional fields left out).
std::string ToJson(const InboundMessage& m);
std::string ToJson(const OutboundMessage& m);
std::string ToJson(const SendResult& r);
std::string ToJson(const InlineKeyboard& k);
std::string ToJson(const InteractiveCard& c);

/// One chat channel. Held by std::shared_ptr. Send and SendTyping are called from several
/// threads at once; Stop may be called without Start and must then return at once.
class Adapter {
 public:
  virtual ~Adapter() = default;
  /// The inbound queue, made by Start; read only after Start succeeded.
  virtual base::Channel<InboundMessage> Messages() = 0;
  virtual std::string Name() = 0;
  virtual bot::Platform Platform() = 0;
  virtual std::expected<SendResult, base::Error> Send(const base::Context& ctx, const OutboundMessage& msg) = 0;
  virtual base::Status SendTyping(const base::Context& ctx, const std::string& chatID) = 0;
  /// Starts receiving and returns without waiting for messages.
  virtual base::Status Start(const base::Context& ctx) = 0;
  /// Ends the background work; final.
  virtual base::Status Stop() = 0;
};

/// The optional second face of an adapter that can mark a received message (Feishu puts a
/// reaction on it). Found with PendingReactionOf.
class PendingReactionAdapter {
 public:
  virtual ~PendingReactionAdapter() = default;
  virtual base::Status AddPendingReaction(const base::Context& ctx, const std::string& messageID) = 0;
};

/// The adapter's reaction face, or null when it has none.
inline PendingReactionAdapter* PendingReactionOf(const std::shared_ptr<Adapter>& a) {
  return dynamic_cast<PendingReactionAdapter*>(a.get());
}

}  // namespace tarnwick::bot
