/*
 * Serializes the bot's message types to JSON through base::JsonWriter. Most string fields are
 * written only when non-empty, and empty lists are left out. Inbound messages always carry their
 * core identity and text fields, while outbound ones always carry only chat_id.
 */
#include "bot/message.h"

#include "base/json.h"

namespace tarnwick::bot {
namespace {

void optString(base::JsonWriter& w, std::string_view key, const std::string& v) {
  // An empty string is omitted rather than written as "".
  if (!v.empty()) w.Key(key).String(v);
}

void stringList(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

void writeKeyboard(base::JsonWriter& w, const InlineKeyboard& k) {
  w.BeginObject().Key("rows").BeginArray();
  for (const auto& row : k.Rows) {
    w.BeginObject().Key("buttons").BeginArray();
    for (const auto& b : row.Buttons) {
      w.BeginObject().Key("id").String(b.ID).Key("label").String(b.Label);
      // Style 0 is omitted; id and label are always written, even when empty.
      if (b.Style != 0) w.Key("style").Int(b.Style);
      optString(w, "callback_id", b.CallbackID);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
}

void writeCard(base::JsonWriter& w, const InteractiveCard& c) {
  w.BeginObject().Key("header").String(c.Header).Key("elements").BeginArray();
  for (const auto& e : c.Elements) {
    w.BeginObject().Key("tag").String(e.Tag);
    optString(w, "content", e.Content);
    if (!e.Extra.empty()) {
      w.Key("extra").BeginObject();
      // Extra values are written with Value under their own keys.
      for (const auto& [k, v] : e.Extra) w.Key(k).Value(v);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray().EndObject();
}

}  // namespace

std::string ToJson(const InboundMessage& m) {
  base::JsonWriter w;
  w.BeginObject()
      .Key("platform").String(m.Platform)
      .Key("chat_type").String(m.ChatType)
      .Key("chat_id").String(m.ChatID)
      .Key("user_id").String(m.UserID)
      .Key("user_name").String(m.UserName)
      .Key("text").String(m.Text)
      .Key("message_id").String(m.MessageID);
  optString(w, "thread_id", m.ThreadID);
  stringList(w, "media_urls", m.MediaURLs);
  return w.EndObject().Take();
}

std::string ToJson(const OutboundMessage& m) {
  base::JsonWriter w;
  w.BeginObject().Key("chat_id").String(m.ChatID);
  optString(w, "chat_type", m.ChatType);
  optString(w, "text", m.Text);
  stringList(w, "media_urls", m.MediaURLs);
  optString(w, "reply_to_msg_id", m.ReplyToMsgID);
  // The keyboard and card are written only when present; the writer already sits on their key.
  if (m.Keyboard) writeKeyboard(w.Key("keyboard"), *m.Keyboard);
  if (m.Card) writeCard(w.Key("card"), *m.Card);
  return w.EndObject().Take();
}

std::string ToJson(const SendResult& r) {
  base::JsonWriter w;
  w.BeginObject();
  optString(w, "message_id", r.MessageID);
  // Only the error's message text is written, and only when an error is set.
  if (r.Err) w.Key("err").String(r.Err->message());
  return w.EndObject().Take();
}

std::string ToJson(const InlineKeyboard& k) {
  base::JsonWriter w;
  // Written as a top-level object, not inside a message.
  writeKeyboard(w, k);
  return w.Take();
}

std::string ToJson(const InteractiveCard& c) {
  base::JsonWriter w;
  writeCard(w, c);
  return w.Take();
}

}  // namespace tarnwick::bot
