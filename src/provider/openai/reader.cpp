// The reader thread of one stream: reads each response line by line under an idle
// watchdog, hands chunks over the rendezvous channel, and re-sends the request when the
// connection dropped before anything was delivered.
#include <fmt/format.h>


#include "base/text.h"
#include "provider/openai/client.h"
#include "provider/openai/openai.h"
#include "provider/openai/stream_decoder.h"
#include "provider/provider.h"
#include "provider/stream_reader.h"

namespace tarnwick::provider::openai {

namespace {

using base::Error;

constexpr int kMaxResends = 3;
// How long a finished stream waits for the rest of its body before dropping the connection.
constexpr std::chrono::milliseconds kTailGrace{20};


/// Puts chunks on the stream's channel; a put ends when the consumer took the chunk or
/// the context ended.
class ChannelSink final : public ChunkSink {
 public:
  ChannelSink(const base::Context& ctx, base::Channel<Chunk>& out) : ctx_(ctx), out_(out) {}
  bool Put(Chunk&& chunk) override { return out_.Send(ctx_, std::move(chunk)).has_value(); }
  void PutError(Error err) {
    Chunk c;
    c.Type = ChunkType::kError;
    c.Err = std::move(err);
    Put(std::move(c));
  }

 private:
  const base::Context& ctx_;
  base::Channel<Chunk>& out_;
};

struct ReadResult {
  Error err;               // empty for a complete stream
  bool forwarded = false;  // something the consumer acts on was delivered
  bool abandoned = false;  // a put failed: nobody takes chunks any more
};

// Why a body that ended before "[DONE]" ended, or nothing when it completed anyway.
Error endError(const ClientCore& core, const StreamDecoder& dec, const Error& readErr,
               bool stalled) {
  if (stalled) return StalledError(core.name, core.idleTimeout);
  if (readErr != base::ErrEOF()) return ReadStreamError(core.name, readErr);
  if (!dec.Complete()) {
    return base::Wrap(core.name + ": stream ended before completion", base::ErrUnexpectedEOF());
  }
  return Error();
}

ReadResult readStream(const ClientCore& core, const base::Context& ctx,
                      platform::HttpResponse& resp, ChannelSink& sink) {
  ReadResult r;
  StreamDecoder dec(core.name);
  Error readErr;
  bool done = false, stalled = false;
  {
    IdleWatchdog dog(resp, core.idleTimeout, ctx);
    while (!done && !r.err && !r.abandoned) {
      auto line = resp.ReadLine(kMaxStreamLine);
      if (!line) {
        readErr = line.error();
        break;
      }
      dog.Activity();
      auto step = dec.Line(*line, sink);
      if (!step) {
        r.err = step.error();
      } else {
        done = *step == StreamDecoder::Step::kDone;
        r.abandoned = *step == StreamDecoder::Step::kStopped;
      }
    }
    dog.Stop();
    stalled = dog.Stalled();
  }
  // After the end marker servers end the body at once; reading that tail keeps the
  // connection (and its TLS session) for the next request.
  if (done && !r.err && !r.abandoned) {
    resp.Finish(kTailGrace);
  } else {
    resp.Close();
  }
  r.forwarded = dec.Forwarded();
  if (r.err || r.abandoned) return r;
  if (!done) r.err = endError(core, dec, readErr, stalled);
  if (!r.err && !dec.Finish(sink)) r.abandoned = true;
  return r;
}

void streamWithReconnect(const std::shared_ptr<const ClientCore>& core, const base::Context& ctx,
                         std::unique_ptr<platform::HttpResponse> resp, const RequestBuilder& build,
                         ChannelSink& sink) {
  for (int resends = 0;;) {
    ReadResult r = readStream(*core, ctx, *resp, sink);
    resp.reset();
    if (r.abandoned || !r.err) return;
    if (!IsConnReset(r.err) || ctx.Done()) return sink.PutError(r.err);
    if (r.forwarded) return sink.PutError(base::MakeError<StreamInterruptedError>(r.err));
    if (resends == kMaxResends) return sink.PutError(r.err);
    auto next = SendWithRetry(ctx, *core->http, core->name, core->keyEnv, build);
    if (!next) return sink.PutError(next.error());
    ++resends;
    resp = std::move(*next);
  }
}

/// What a reader thread owns.
struct ReaderRun {
  std::shared_ptr<const ClientCore> core;
  base::Context ctx;
  std::unique_ptr<platform::HttpResponse> resp;
  RequestBuilder build;
};

// Everything the thread holds (the response, and perhaps the last reference to the
// client's HTTP client) is released before the channel is closed, so a consumer that saw
// the close may shut the program down.
void readerMain(std::unique_ptr<ReaderRun> run, base::Channel<Chunk>& out) {
  ChannelSink sink(run->ctx, out);
  try {
    streamWithReconnect(run->core, run->ctx, std::move(run->resp), run->build, sink);
  } catch (const std::exception& e) {
    sink.PutError(base::NewError(fmt::format("{}: stream reader: {}", run->core->name, e.what())));
  } catch (...) {
    sink.PutError(base::NewError(fmt::format("{}: stream reader failed", run->core->name)));
  }
}

}  // namespace

base::Status startReader(std::shared_ptr<const ClientCore> core, base::Context ctx,
                         std::unique_ptr<platform::HttpResponse> first, RequestBuilder build,
                         base::Channel<Chunk> out) {
  std::string name = core->name;
  auto run = std::make_unique<ReaderRun>(
      ReaderRun{std::move(core), std::move(ctx), std::move(first), std::move(build)});
  // The response goes with the thread's state, also when no thread can be had.
  return StartReaderThread(name, [run = std::move(run), out]() mutable {
    readerMain(std::move(run), out);
    out.Close();
  });
}

}  // namespace tarnwick::provider::openai
