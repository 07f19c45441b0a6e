// Chat-completions answers as a hostile server writes them by hand: events as chunks of an
// event stream, the end of a finished answer, and the scripts that send them (answers that
// break their framing or are cut, endless answers).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/hostile_server.h"

namespace tarnwick::testsupport {

/// The head of a 200 answer streamed as events in a chunked body.
inline std::string ChatStreamHead() {
  return RawHead(200, "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n");
}

/// One chunk holding one event whose delta is the JSON object delta.
inline std::string ChatDeltaChunk(std::string_view delta) {
  return RawChunk("data: {\"choices\":[{\"delta\":" + std::string(delta) + "}]}\n\n");
}

/// One chunk holding one event that adds text to the answer (text goes into the JSON as it is).
inline std::string ChatTextChunk(std::string_view text) {
  return ChatDeltaChunk(R"({"content":")" + std::string(text) + "\"}");
}

/// The end of a finished answer: the stop event, the [DONE] event and the last chunk.
inline std::string ChatStreamEnd() {
  return RawChunk("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n") +
         RawChunk("data: [DONE]\n\n") + "0\r\n\r\n";
}

/// A script that streams answers[i] to request i (the last answer to every later request),
/// then cuts the first request's connection when cutFirst says so, or else waits up to
/// bound for the client to close.
inline HostileServer::Script ChatAnswers(std::vector<std::string> answers, bool cutFirst,
                                         std::chrono::milliseconds bound) {
  return [answers = std::move(answers), cutFirst, bound](size_t i, const std::string&,
                                                         HostileConn& conn) {
    if (!conn.Send(ChatStreamHead() + answers[std::min(i, answers.size() - 1)])) return;
    if (i == 0 && cutFirst) return conn.Cut();
    conn.WaitClientClose(bound);
  };
}

/// A script that streams first, then piece again and again until the client gives up or
/// limit bytes went.
inline HostileServer::Script EndlessChatAnswer(std::string first, std::string piece, size_t limit) {
  return [first = ChatStreamHead() + first, piece = std::move(piece), limit](
             size_t, const std::string&, HostileConn& conn) {
    if (conn.Send(first)) conn.SendForever(piece, limit);
  };
}

}  // namespace tarnwick::testsupport
