// The render sink: the events of one chat turn turned into chat messages sent through the
// chat's adapter. Answer text and tool lines stream out in pieces at most every 500 ms;
// warnings, approval prompts and question sets go out at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/time_source.h"
#include "bot/message.h"
#include "event/event.h"

namespace tarnwick::bot {

/// A streamed piece goes out only when strictly more than this has passed since the last.
inline constexpr std::chrono::milliseconds kFlushInterval{500};
/// Tool output longer than this many bytes is cut.
inline constexpr size_t kToolOutputLimit = 500;

/// The QQ buttons of an approval prompt: allow once, refuse.
InlineKeyboard approvalKeyboard(const std::string& id);
/// The Feishu card of an approval prompt, whose buttons carry the command and chat type.
InteractiveCard approvalCard(const std::string& id, const std::string& tool, const std::string& subject,
                             const std::string& chatType);

/// One gateway turn's sink. Made per turn and not shared between turns; Emit is called for
/// one event at a time (the controller's sink wrapper serialises them), so it takes no
/// lock. Every Send uses the gateway's context, so messages still go out after the turn
/// itself was cancelled.
class RenderSink final : public event::Sink {
 public:
  using AskHook = std::function<void(const event::Ask&)>;

  struct Params {
    base::Context ctx;
    std::shared_ptr<Adapter> adapter;
    std::string chatID;
    std::string chatType;
    std::string replyTo;
    /// Records a question set so that "/answer" can find it; may be empty.
    AskHook onAsk;
    /// Null: the system clock.
    std::shared_ptr<base::TimeSource> clock;
  };

  explicit RenderSink(Params p);
  void Emit(const event::Event& e) override;

 private:
  void maybeFlush();
  void flush();
  void send(std::string text, std::shared_ptr<const InlineKeyboard> keyboard = nullptr,
            std::shared_ptr<const InteractiveCard> card = nullptr);
  void toolEnd(const event::Tool& t);
  void approvalPrompt(const event::Approval& a);
  void askPrompt(const event::Ask& ask);

  Params p_;
  std::string buf_;
  std::map<std::string, std::string> toolNames_;
  base::TimeSource::TimePoint lastFlush_;
};

}  // namespace tarnwick::bot
