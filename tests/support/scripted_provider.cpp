/*
 * Implements a provider for tests that answers each Stream call from a script: the call's 0-based
 * index picks a ScriptedCall, any 503 tries are first pushed through the real retrying sender
 * against an in-memory client, and then a thread of its own sends the call's chunks into the
 * channel the caller reads. Received requests, the readers' cancel functions and the reader
 * threads share one mutex; the destructor cancels every reader and joins them. The free functions
 * build single chunks and two common canned answers.
 */
#include "support/scripted_provider.h"

#include <fmt/format.h>

#include "platform/http.h"
#include "provider/retry.h"

namespace tarnwick::testsupport {

namespace {

/// A response whose whole body is in memory.
class MemoryResponse : public platform::HttpResponse {
 public:
  MemoryResponse(int status, std::string body) : status_(status), body_(std::move(body)) {}
  int Status() const override { return status_; }
  const platform::HttpHeaders& Headers() const override { return headers_; }
  // Returns the next line without its '\n' and EOF once the body is used up; for the body "a\nb"
  // the calls return "a", "b", then EOF.
  std::expected<std::string, base::Error> ReadLine(size_t) override {
    if (pos_ >= body_.size()) return base::Fail(base::ErrEOF());
    size_t nl = body_.find('\n', pos_);
    size_t end = nl == std::string::npos ? body_.size() : nl;
    std::string line = body_.substr(pos_, end - pos_);
    pos_ = nl == std::string::npos ? body_.size() : nl + 1;
    return line;
  }
  std::expected<std::string, base::Error> Read(size_t max) override {
    if (pos_ >= body_.size()) return base::Fail(base::ErrEOF());
    std::string out = body_.substr(pos_, max);
    pos_ += out.size();
    return out;
  }
  // Never fails, even at the end: it returns at most limit bytes from the current position and
  // moves to the end, so any rest beyond limit is dropped.
  std::expected<std::string, base::Error> ReadAll(size_t limit) override {
    std::string out = body_.substr(pos_, limit);
    pos_ = body_.size();
    return out;
  }
  void Close() override {}

 private:
  int status_;
  std::string body_;
  size_t pos_ = 0;
  platform::HttpHeaders headers_;
};

/// Answers 503 to the first failures tries, 200 afterwards.
class FlakyClient : public platform::HttpClient {
 public:
  explicit FlakyClient(int failures) : failures_(failures) {}
  std::expected<std::unique_ptr<platform::HttpResponse>, base::Error> Do(
      const base::Context&, const platform::HttpRequest&) override {
    // tries_ counts every Do; with failures = 2 the first two calls get 503 "busy" and the third
    // gets 200 with an empty body.
    if (tries_++ < failures_) return std::make_unique<MemoryResponse>(503, "busy");
    return std::make_unique<MemoryResponse>(200, "");
  }

 private:
  int failures_;
  int tries_ = 0;
};

// The sleeper returns success at once, so retries do not wait, and each try builds an empty
// request because FlakyClient ignores it; only whether the send got through matters, and the
// response is dropped.
base::Status retryThroughSender(const base::Context& ctx, const std::string& name, int failures) {
  FlakyClient client(failures);
  base::Context quick = provider::WithRetrySleeper(
      ctx, [](const base::Context&, std::chrono::milliseconds) { return base::Status{}; });
  auto resp = provider::SendWithRetry(quick, client, name, "",
                                      [](const base::Context&) {
                                        return std::expected<platform::HttpRequest, base::Error>(
                                            platform::HttpRequest{});
                                      });
  if (!resp) return base::Fail(resp.error());
  return {};
}

}  // namespace

ScriptedProvider::ScriptedProvider(std::vector<ScriptedCall> calls, std::string name)
    : name_(std::move(name)) {
  // The script sits behind a shared pointer so the copyable function can own it; an index past its
  // end yields a start error numbered from 1, so a third call on a two-entry list reports request
  // 3.
  auto script = std::make_shared<std::vector<ScriptedCall>>(std::move(calls));
  fn_ = [script](int i, const provider::Request&) {
    if (static_cast<size_t>(i) < script->size()) return (*script)[i];
    ScriptedCall c;
    c.startErr =
        base::NewError(fmt::format("scripted provider: no call left for request {}", i + 1));
    return c;
  };
}

ScriptedProvider::ScriptedProvider(ScriptFn fn, std::string name)
    : name_(std::move(name)), fn_(std::move(fn)) {}

// Cancelling each reader's context ends held-open streams and blocked sends; the threads are moved
// out under the lock and joined when readers is destroyed after the lock is released.
ScriptedProvider::~ScriptedProvider() {
  std::vector<std::jthread> readers;
  {
    std::lock_guard lock(mu_);
    for (auto& cancel : cancels_) cancel();
    readers = std::move(readers_);
  }
  // jthread joins on destruction.
}

std::expected<base::Channel<provider::Chunk>, base::Error> ScriptedProvider::Stream(
    const base::Context& ctx, const provider::Request& req) {
  int index;
  {
    std::lock_guard lock(mu_);
    // The index is the number of earlier requests, taken together with the push so concurrent
    // calls get distinct indexes; a request is recorded even when its call then fails.
    index = static_cast<int>(requests_.size());
    requests_.push_back(req);
  }
  ScriptedCall call = fn_(index, req);
  if (call.retries > 0) {
    if (auto st = retryThroughSender(ctx, name_, call.retries); !st) return base::Fail(st.error());
  }
  if (call.startErr) return base::Fail(call.startErr);

  base::Channel<provider::Chunk> ch;
  auto [readerCtx, cancel] = base::WithCancel(ctx);
  // The cancel function and the thread are added under the lock, so a destructor running at the
  // same time either sees both or neither.
  std::lock_guard lock(mu_);
  cancels_.push_back(cancel);
  readers_.emplace_back([ch, readerCtx, chunks = std::move(call.chunks),
                         holdOpen = call.holdOpen]() mutable {
    for (auto& c : chunks) {
      // A Send that fails because the context ended stops delivery early; the channel is still
      // closed below, so the reader sees the stream end.
      if (!ch.Send(readerCtx, std::move(c))) break;
    }
    // Waits until the caller's context ends or the destructor cancels this reader.
    if (holdOpen) readerCtx.Wait();
    ch.Close();
  });
  return ch;
}

std::vector<provider::Request> ScriptedProvider::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t ScriptedProvider::CallCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

provider::Chunk TextChunk(std::string text) {
  provider::Chunk c;
  c.Type = provider::ChunkType::kText;
  c.Text = std::move(text);
  return c;
}

provider::Chunk ReasoningChunk(std::string text, std::string signature) {
  provider::Chunk c;
  c.Type = provider::ChunkType::kReasoning;
  c.Text = std::move(text);
  c.Signature = std::move(signature);
  return c;
}

provider::Chunk ToolStartChunk(std::string id, std::string name) {
  provider::Chunk c;
  c.Type = provider::ChunkType::kToolCallStart;
  // A start chunk always carries empty arguments; the arguments come with the complete chunk.
  c.ToolCall = std::make_shared<provider::ToolCall>(provider::ToolCall{std::move(id), std::move(name), ""});
  return c;
}

provider::Chunk ToolCallChunk(std::string id, std::string name, std::string args) {
  provider::Chunk c;
  c.Type = provider::ChunkType::kToolCallComplete;
  c.ToolCall = std::make_shared<provider::ToolCall>(
      provider::ToolCall{std::move(id), std::move(name), std::move(args)});
  return c;
}

provider::Chunk UsageChunk(int64_t prompt, int64_t completion, std::string finish,
                           int64_t cacheHit, int64_t cacheMiss) {
  provider::Chunk c;
  c.Type = provider::ChunkType::kUsage;
  c.Usage = std::make_shared<provider::Usage>();
  c.Usage->PromptTokens = prompt;
  c.Usage->CompletionTokens = completion;
  // For example prompt 10 and completion 5 give TotalTokens 15.
  c.Usage->TotalTokens = prompt + completion;
  c.Usage->CacheHitTokens = cacheHit;
  c.Usage->CacheMissTokens = cacheMiss;
  c.Usage->FinishReason = std::move(finish);
  return c;
}

provider::Chunk DoneChunk() {
  provider::Chunk c;
  c.Type = provider::ChunkType::kDone;
  return c;
}

provider::Chunk ErrorChunk(base::Error err) {
  provider::Chunk c;
  c.Type = provider::ChunkType::kError;
  c.Err = std::move(err);
  return c;
}

provider::Chunk InterruptedChunk() {
  return ErrorChunk(base::MakeError<provider::StreamInterruptedError>(
      base::NewError("connection reset by peer", base::ErrorKind::kConnReset)));
}

ScriptedCall TextAnswer(std::string text) {
  // No start error, no retries and holdOpen left false, so the stream closes right after the done
  // chunk.
  return ScriptedCall{{TextChunk(std::move(text)), UsageChunk(10, 5), DoneChunk()}, {}, 0};
}

ScriptedCall ToolAnswer(std::vector<provider::ToolCall> calls) {
  ScriptedCall s;
  // Per call, in order, a start chunk and then a complete chunk; an empty list leaves only the
  // usage and done chunks.
  for (auto& c : calls) {
    s.chunks.push_back(ToolStartChunk(c.ID, c.Name));
    s.chunks.push_back(ToolCallChunk(c.ID, c.Name, c.Arguments));
  }
  s.chunks.push_back(UsageChunk(10, 5, "tool_calls"));
  s.chunks.push_back(DoneChunk());
  return s;
}

}  // namespace tarnwick::testsupport
