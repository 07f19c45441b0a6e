// The WeChat channel of the chat-bot gateway: long polling of the iLink bot interface for
// incoming messages, replies and the typing signal as single POSTs, and the per-chat
// context tokens the service hands out, kept in memory and in a file.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bot/logger.h"
#include "bot/message.h"
#include "bot/seen_ids.h"
#include "bot/weixin/ilink.h"
#include "config/config.h"

namespace tarnwick::bot::weixin {

/// Capacity of the inbound queue; a message that finds it full is dropped.
inline constexpr size_t kQueueCapacity = 64;
/// One message in iLink form.
struct ilinkMessage {
  std::string MessageID;
  std::string FromUserID;
  std::string ToUserID;
  std::string RoomID;
  std::string ChatRoomID;
  std::string ContextToken;
  int64_t MsgType = 0;
  /// (type, text) of each item.
  std::vector<std::pair<int64_t, std::string>> Items;
};

/// One message in update form.
struct ilinkUpdate {
  int64_t UpdateID = 0;
  std::string UpdateType;
  std::string MessageID;
  std::string ChatID;
  std::string ChatType;
  std::string FromUserID;
  std::string FromUserName;
  std::string Text;
};

/// One poll answer.
struct ilinkResponse {
  int64_t Ret = 0;
  int64_t ErrCode = 0;
  std::string ErrMsg;
  std::vector<ilinkUpdate> Updates;
  std::vector<ilinkMessage> Msgs;
  std::string GetUpdatesBuf;
};

/// Decodes a poll answer; a value of the wrong type anywhere fails it.
std::expected<ilinkResponse, base::Error> decodePollResponse(std::string_view body);

/// The texts of the text items (type 1) that are not empty, joined with "\n", then
/// trimmed at both ends.
std::string extractIlinkText(const std::vector<std::pair<int64_t, std::string>>& items);

/// Chat kind and chat id of an iLink-form message: a room id makes a group; a message
/// addressed with msg_type 1 to someone who is none of ownIDs makes a group of that
/// addressee; anything else is the sender's direct chat.
std::pair<std::string, std::string> guessIlinkChat(const ilinkMessage& m, std::string_view accountID,
                                                   const std::vector<std::string>& ownIDs);

/// The X-WECHAT-UIN value: 4 random bytes as a big-endian number in decimal (the
/// nanosecond clock when the random source fails), Base64-encoded.
std::string randomWechatUIN();

/// The adapter. Held by std::shared_ptr; Send and SendTyping may run on several threads
/// at once beside the poll thread. The destructor ends and joins the poll thread.
class WeixinAdapter final : public Adapter {
 public:
  WeixinAdapter(config::WeixinBotConfig cfg, Options opts);
  ~WeixinAdapter() override;
  WeixinAdapter(const WeixinAdapter&) = delete;
  WeixinAdapter& operator=(const WeixinAdapter&) = delete;

  base::Channel<InboundMessage> Messages() override;
  std::string Name() override { return std::string(kPlatformWeixin); }
  bot::Platform Platform() override { return std::string(kPlatformWeixin); }
  std::expected<SendResult, base::Error> Send(const base::Context& ctx, const OutboundMessage& msg) override;
  base::Status SendTyping(const base::Context& ctx, const std::string& chatID) override;
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop() override;

  /// The chat's stored context token, or empty.
  std::string contextToken(const std::string& chatID);
  /// <account dir>/<account id>.context-tokens.json, or empty.
  std::string tokenStorePath() const;

 private:
  friend struct AdapterProbe;  // benchmarks drive one poll without the loop

  struct tokenSource {
    std::string token;
    bool fromSavedAccount = false;
  };

  std::string accountID() const;
  tokenSource token() const;
  std::string apiBase() const;
  std::expected<std::string, base::Error> missingToken() const;

  /// POSTs body to path with the iLink headers and returns the bounded answer.
  std::expected<std::string, base::Error> post(const base::Context& ctx, const std::string& token,
                                               std::string_view path, const std::string& body,
                                               size_t limit, std::string_view what);
  std::expected<SendResult, base::Error> sendMessage(const base::Context& ctx,
                                                     const OutboundMessage& msg, bool retried);

  /// The update-form messages of one poll with the bot's own ids of that poll.
  struct pollResult {
    std::vector<ilinkUpdate> updates;
    std::vector<std::string> own;
  };

  void pollLoop(base::Context ctx, base::TimeSource::TimePoint first);
  std::expected<pollResult, base::Error> getUpdates(const base::Context& ctx);
  /// The ids that are the bot itself, "default" excepted.
  std::vector<std::string> ownIDs(const tokenSource& tok) const;
  /// The message to queue, or nothing when it is dropped. Its context token is stored in
  /// memory and *stored set; the caller saves the file before queueing.
  std::optional<InboundMessage> handleIlinkMessage(const ilinkMessage& m, const std::vector<std::string>& own,
                                                   bool* stored);
  void handleUpdate(const ilinkUpdate& u, const std::vector<std::string>& own);
  void enqueue(InboundMessage m);

  /// Stores (or, for an empty token, removes) the chat's token in memory only.
  void storeContextToken(const std::string& chatID, const std::string& token);
  /// storeContextToken, then the file saved.
  void setContextToken(const std::string& chatID, const std::string& token);
  void loadContextTokens();
  void saveContextTokens();

  config::WeixinBotConfig cfg_;
  Logger logger_;
  Options opts_;

  bool clockGiven_ = false;
  std::mutex lifeMu_;  // guards msgCh_, cancel_ and poller_ against Start and Stop racing
  std::optional<base::Channel<InboundMessage>> msgCh_;
  base::CancelFunc cancel_;
  // Ends only with the adapter: bounds the sleeps between polls, which Stop does not cut.
  base::Context life_;
  base::CancelFunc endLife_;
  std::thread poller_;

  std::mutex mu_;  // guards contextTokens_ and syncBuf_
  std::map<std::string, std::string> contextTokens_;
  std::string syncBuf_;

  std::mutex saveMu_;  // one save of the token file at a time

  SeenIDs seen_;
};

/// An idle adapter for the [bot.weixin] section.
std::shared_ptr<WeixinAdapter> New(const config::WeixinBotConfig& cfg, Options opts = {});

}  // namespace tarnwick::bot::weixin
