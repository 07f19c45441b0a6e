#include "cli/chat/sink.h"

namespace tarnwick::cli {

void eventSink::Emit(const event::Event& e) {
  // A send on a closed queue fails at once, also while it waits for room; the event is
  // dropped then, since no screen is left to show it.
  (void)ch.Send(base::Context::Background(), e);
}

void eventSink::Close() { ch.Close(); }

std::string logNoticeText(const base::log::Record& r) {
  std::string line = base::log::Format(r);
  // Format starts with the time and the level, neither of which holds a blank.
  for (int skip = 0; skip < 2; ++skip) {
    const size_t blank = line.find(' ');
    line.erase(0, blank == std::string::npos ? line.size() : blank + 1);
  }
  return line;
}

bool isConversationSaveFailure(const base::log::Record& r) {
  const std::string_view m = r.message;
  return m.find("snapshot") != std::string_view::npos || m == "chat: save on quit" ||
         m == "controller: claim conversation log";
}

void chatLogOutput::Write(const base::log::Record& r) {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = r.level >= base::log::Level::kWarn ? event::Level::kWarning : event::Level::kInfo;
  if (isConversationSaveFailure(r)) {
    if (saveFailureTold_.exchange(true)) {
      if (fallback_) fallback_->Write(r);
      return;
    }
    std::string why;
    for (const base::log::Field& f : r.fields) {
      if (f.key == "err") why = f.value;
    }
    e.Level = event::Level::kWarning;
    e.Text = "the conversation is not being saved: " + (why.empty() ? logNoticeText(r) : why);
    if (fallback_) fallback_->Write(r);  // kept in full, whatever the queue does
    (void)ch_.TrySend(std::move(e));
    return;
  }
  e.Text = logNoticeText(r);
  if (!ch_.TrySend(std::move(e)) && fallback_) fallback_->Write(r);
}

}  // namespace tarnwick::cli
