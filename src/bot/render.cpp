/*
 * Turns the event stream of one turn into outbound chat messages. Streamed text, tool start lines,
 * tool result lines and cut tool output collect in buf_; maybeFlush sends the trimmed buffer only
 * once the flush interval has passed, and the turn's end sends whatever is left. Warnings,
 * compaction notices, turn errors, approval prompts and question sets skip the buffer and go out
 * through send at once, without first flushing text buffered before them. toolNames_ links
 * tool-call ids to names between dispatch and result, and it is reset with the buffer at each turn
 * start.
 */
#include "bot/render.h"

#include <fmt/format.h>

#include "base/text.h"

namespace tarnwick::bot {
namespace {

// A card button whose value carries the command to run and the chat type, used by the Feishu
// approval card.
nlohmann::json cardButton(const std::string& caption, const std::string& type, const std::string& command,
                          const std::string& chatType) {
  return {{"tag", "button"},
          {"text", {{"tag", "plain_text"}, {"content", caption}}},
          {"type", type},
          {"value", {{"command", command}, {"chat_type", chatType}}}};
}

// Numbers the questions and their options from 1, so the third option of a question reads '  3.
// <label>'. A description is added after a dash when present, Multi questions get a note, and the
// text ends with the id and how to answer with it.
std::string askText(const event::Ask& ask) {
  std::string text = "❓ 请回答以下问题:\n";
  for (size_t i = 0; i < ask.Questions.size(); ++i) {
    const event::AskQuestion& q = ask.Questions[i];
    text += fmt::format("\n**{}. {}**\n", i + 1, q.Prompt);
    for (size_t j = 0; j < q.Options.size(); ++j) {
      text += fmt::format("  {}. {}", j + 1, q.Options[j].Label);
      if (!q.Options[j].Description.empty()) text += " — " + q.Options[j].Description;
      text += "\n";
    }
    if (q.Multi) text += "  (可多选)\n";
  }
  text += fmt::format("\nID: `{}`", ask.ID);
  text += fmt::format("\n用 /answer {} <选项编号或文本> 回答。", ask.ID);
  return text;
}

}  // namespace

// The two buttons carry '/approve <id>' and '/deny <id>', the same commands the text prompt tells
// the user to type.
InlineKeyboard approvalKeyboard(const std::string& id) {
  InlineKeyboardRow row;
  row.Buttons.push_back({"allow_once", "允许一次", 1, "/approve " + id});
  row.Buttons.push_back({"deny", "拒绝", 2, "/deny " + id});
  return InlineKeyboard{{row}};
}

// The card holds a markdown block with tool, operation and id, then an action block with the
// approve and deny buttons.
InteractiveCard approvalCard(const std::string& id, const std::string& tool, const std::string& subject,
                             const std::string& chatType) {
  InteractiveCard card;
  card.Header = "需要批准操作";
  card.Elements.push_back(
      {"markdown", fmt::format("**工具**: {}\n\n**操作**: {}\n\nID: `{}`", tool, subject, id), {}});
  nlohmann::json actions = nlohmann::json::array({cardButton("允许一次", "primary", "/approve " + id, chatType),
                                                  cardButton("拒绝", "danger", "/deny " + id, chatType)});
  card.Elements.push_back({"action", "", {{"actions", std::move(actions)}}});
  return card;
}

// A missing clock becomes the system clock. Starting lastFlush_ now means the first streamed piece
// also waits the full interval.
RenderSink::RenderSink(Params p) : p_(std::move(p)) {
  if (!p_.clock) p_.clock = base::SystemTimeSource();
  lastFlush_ = p_.clock->Now();
}

void RenderSink::Emit(const event::Event& e) {
  using event::Kind;
  switch (e.Kind) {
    case Kind::kTurnStarted:
      // Text of an earlier model turn of this gateway turn that was not sent yet is dropped.
      buf_.clear();
      // Tool names from the earlier model turn are forgotten as well, so a later result for such
      // an id shows the id instead.
      toolNames_.clear();
      return;
    case Kind::kText:
      buf_ += e.Text;
      maybeFlush();
      return;
    case Kind::kToolDispatch:
      // The name is recorded so the result line can name the tool; a repeated id overwrites the
      // earlier name.
      toolNames_[e.Tool.ID] = e.Tool.Name;
      buf_ += "\n🔧 执行工具: " + e.Tool.Name;
      if (e.Tool.ReadOnly) buf_ += " (只读)";
      maybeFlush();
      return;
    case Kind::kToolResult:
      toolEnd(e.Tool);
      maybeFlush();
      return;
    case Kind::kNotice:
      // Only warning notices reach the chat; notices of other levels are dropped.
      if (e.Level == event::Level::kWarning) send("⚠️ " + e.Text);
      return;
    case Kind::kApprovalRequest:
      approvalPrompt(e.Approval);
      return;
    case Kind::kAskRequest:
      askPrompt(e.Ask);
      return;
    case Kind::kTurnDone:
      // The rest of the buffer goes out whatever the interval, and before any error line, so the
      // error comes last.
      flush();
      // A cancelled turn (stop, new session, gateway stop) ends quietly.
      if (e.Err && e.Err.message().find("context canceled") == std::string::npos) {
        send("❌ 执行出错: " + e.Err.message());
      }
      return;
    case Kind::kCompactionStarted:
      send("🔄 正在压缩上下文...");
      return;
    case Kind::kToolProgress:
      // Progress adds no text; it only gives text already buffered a chance to go out on time.
      maybeFlush();
      return;
    default:
      return;
  }
}

void RenderSink::toolEnd(const event::Tool& t) {
  auto it = toolNames_.find(t.ID);
  // An id that was never dispatched in this turn is shown by the id itself.
  const std::string& name = it != toolNames_.end() ? it->second : t.ID;
  if (!t.Err.empty()) {
    buf_ += fmt::format("\n❌ {} 出错: {}", name, t.Err);
    return;
  }
  buf_ += fmt::format("\n✅ {} 完成", name);
  // An output of 800 bytes keeps its first 500 bytes plus the cut marker; an output of exactly 500
  // bytes stays whole, since only sizes above the limit are cut.
  if (t.Output.empty()) return;
  // The cut counts bytes, as the chat platforms' limits do.
  std::string out = t.Output.size() > kToolOutputLimit
                        ? t.Output.substr(0, kToolOutputLimit) + "\n... (已截断)"
                        : t.Output;
  buf_ += "\n```\n" + out + "\n```";
}

void RenderSink::maybeFlush() {
  // The test is strictly greater: with the last piece sent at 0 ms, text arriving at 500 ms waits
  // and text at 501 ms goes out.
  if (p_.clock->Now() - lastFlush_ > kFlushInterval) flush();
}

void RenderSink::flush() {
  std::string_view text = base::TrimSpace(buf_);
  // A buffer holding only whitespace is kept and the timer is not reset, so it is sent together
  // with the next text.
  if (text.empty()) return;
  send(std::string(text));
  buf_.clear();
  lastFlush_ = p_.clock->Now();
}

void RenderSink::send(std::string text, std::shared_ptr<const InlineKeyboard> keyboard,
                      std::shared_ptr<const InteractiveCard> card) {
  OutboundMessage m;
  m.ChatID = p_.chatID;
  m.ChatType = p_.chatType;
  m.Text = std::move(text);
  m.ReplyToMsgID = p_.replyTo;
  m.Keyboard = std::move(keyboard);
  m.Card = std::move(card);
  (void)p_.adapter->Send(p_.ctx, m);
}

void RenderSink::approvalPrompt(const event::Approval& a) {
  std::string text = fmt::format("⚠️ 需要批准操作:\n工具: {}\n操作: {}\n\nID: `{}`\n用 /approve {} 批准，/deny {} 拒绝。",
                                 a.Tool, a.Subject, a.ID, a.ID, a.ID);
  // QQ gets buttons and Feishu a card alongside the same text. Other platforms get only the text,
  // which names the commands to type.
  const std::string platform = p_.adapter->Platform();
  if (platform == kPlatformQQ) {
    send(std::move(text), std::make_shared<InlineKeyboard>(approvalKeyboard(a.ID)));
  } else if (platform == kPlatformFeishu) {
    send(std::move(text), nullptr,
         std::make_shared<InteractiveCard>(approvalCard(a.ID, a.Tool, a.Subject, p_.chatType)));
  } else {
    send(std::move(text));
  }
}

void RenderSink::askPrompt(const event::Ask& ask) {
  // The question set is recorded before the prompt is sent, so an answer typed right after the
  // prompt can be matched.
  if (p_.onAsk) p_.onAsk(ask);
  std::string text = askText(ask);
  // On Feishu the same text is sent both as the message text and as the card's markdown.
  if (p_.adapter->Platform() == kPlatformFeishu) {
    auto card = std::make_shared<InteractiveCard>();
    card->Header = "需要回答问题";
    card->Elements.push_back({"markdown", text, {}});
    send(std::move(text), nullptr, std::move(card));
  } else {
    send(std::move(text));
  }
}

}  // namespace tarnwick::bot
