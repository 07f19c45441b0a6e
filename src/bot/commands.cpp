// The chat commands, answered at once on the platform's dispatch task.
#include <fmt/format.h>

#include "base/text.h"
#include "bot/ask_answers.h"
#include "bot/gateway.h"

namespace tarnwick::bot {
namespace {

constexpr std::string_view kHelpText =
    "可用命令:\n/stop - 停止当前任务\n/new - 开始新会话\n/reset - 重置会话\n/approve <id> - 批准操作\n"
    "/deny <id> - 拒绝操作\n/answer <id> <选项> - 回答 ask 问题\n/status - 查看状态\n/help - 显示帮助";

// The text before the first space, or all of it; "/stop now" gives "/stop".
std::string_view firstWord(std::string_view text) { return text.substr(0, text.find(' ')); }

}  // namespace

void BotGateway::handleSlashCommand(const base::Context& ctx, const std::shared_ptr<Adapter>& adapter,
                                    const std::string& key, const InboundMessage& msg) {
  // Each reply goes to the same chat as a reply to the command message; a failed send is ignored.
  auto send = [&](std::string text) {
    OutboundMessage out;
    out.ChatID = msg.ChatID;
    out.ChatType = msg.ChatType;
    out.Text = std::move(text);
    out.ReplyToMsgID = msg.MessageID;
    (void)adapter->Send(ctx, out);
  };
  std::string_view word = firstWord(msg.Text);
  // fields[1] is the id for /approve, /deny and /answer.
  std::vector<std::string_view> fields = base::Fields(msg.Text);
  if (word == "/stop") {
    stopCommand(key);
    send("已停止当前任务。");
  } else if (word == "/new" || word == "/reset") {
    newSessionCommand(key);
    send("已开始新会话。");
  } else if (word == "/approve" || word == "/deny") {
    bool allow = word == "/approve";
    if (fields.size() < 2) {
      send(allow ? "用法: /approve <id>" : "用法: /deny <id>");
    } else if (approveCommand(key, std::string(fields[1]), allow)) {
      send(allow ? "已批准。" : "已拒绝。");
    }
  } else if (word == "/answer") {
    if (fields.size() < 3) {
      send("用法: /answer <id> <选项或 q1=选项;q2=选项>");
      return;
    }
    std::string text;
    // The answer is rebuilt from the third field on with single spaces, so "/answer 7 q1=1;
    // q2=x" submits "q1=1; q2=x".
    for (size_t i = 2; i < fields.size(); ++i) text += (i > 2 ? " " : "") + std::string(fields[i]);
    bool found = answerCommand(key, std::string(fields[1]), std::string(base::TrimSpace(text)));
    // "Found" means only that the session exists; an id with no pending question is still
    // submitted.
    send(found ? "已提交回答。" : "没有找到当前会话。");
  } else if (word == "/status") {
    // The active count comes from the session tracker without mu_; the kept count is read under
    // mu_.
    int active = sessions_.ActiveCount();
    size_t kept;
    {
      std::lock_guard lock(mu_);
      kept = controllers_.size();
    }
    send(fmt::format("活跃任务数: {}\n保留会话数: {}", active, kept));
  } else if (word == "/help") {
    send(std::string(kHelpText));
  }
}

void BotGateway::stopCommand(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    // The turn is cancelled under mu_ and the session released after the lock is dropped.
    if (auto it = controllers_.find(key); it != controllers_.end() && it->second->cancel) it->second->cancel();
  }
  sessions_.ForceRelease(key);
}

void BotGateway::newSessionCommand(const std::string& key) {
  Hold st = holdExisting(key);
  // With no held session there is nothing to cancel or reset; the key is only released.
  if (!st) {
    sessions_.ForceRelease(key);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (st->cancel) st->cancel();
  }
  // The session is made idle before the wait, so the ending turn task finds no waiting
  // message to run next and the controller is free once RunTurn returned.
  sessions_.ForceRelease(key);
  {
    // The controller refuses a new session while a turn runs; the cancelled turn is given
    // a bounded time to wind down first.
    std::unique_lock lock(mu_);
    // The predicate is checked under mu_; after kNewSessionWait the reset is tried even if a turn
    // still runs.
    turnEnded_.wait_for(lock, kNewSessionWait, [&] { return st->running == 0; });
  }
  // A failed reset is only logged; the user has already been told a new session started.
  if (auto s = st->ctrl->NewSession(); !s) logger_.Warn("new session failed", {base::log::Err(s.error())});
}

bool BotGateway::approveCommand(const std::string& key, const std::string& id, bool allow) {
  Hold st = holdExisting(key);
  if (!st) return false;
  st->ctrl->Approve(id, allow, false, false);
  return true;
}

bool BotGateway::answerCommand(const std::string& key, const std::string& id, const std::string& text) {
  Hold st = holdExisting(key);
  if (!st) return false;
  std::vector<event::AskQuestion> questions;
  {
    std::lock_guard lock(mu_);
    // The pending questions are taken out, so a second answer for the same id is parsed without
    // them.
    if (auto it = st->pendingAsks.find(id); it != st->pendingAsks.end()) {
      questions = std::move(it->second);
      st->pendingAsks.erase(it);
    }
  }
  // The answer is passed on even when no questions were pending; parseAskAnswers then yields one
  // answer with the whole text.
  if (st->ctrl) st->ctrl->AnswerQuestion(id, parseAskAnswers(questions, text));
  return true;
}

}  // namespace tarnwick::bot
