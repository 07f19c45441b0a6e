// The state of one "openai" client shared by its streams, and the reader that turns an
// accepted response into chunks.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "platform/http.h"
#include "provider/message.h"
#include "provider/openai/request.h"
#include "provider/retry.h"

namespace tarnwick::provider::openai {

/// Everything a stream needs of its client. Immutable after construction and shared by
/// every stream (and its reader thread) of the client.
struct ClientCore {
  std::string name;
  std::string apiKey;
  std::string keyEnv;
  std::string baseURL;  // without trailing "/"
  std::string model;
  std::shared_ptr<platform::HttpClient> http;
  ReasoningMode mode;
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
};

/// Starts the reader thread of one stream. It owns out: it is the only sender and closes
/// it on every way out. Dropped connections before anything was delivered are re-sent
/// through build (at most 3 times).
/// Fails only when no thread can be started (the response is closed then).
base::Status startReader(std::shared_ptr<const ClientCore> core, base::Context ctx,
                         std::unique_ptr<platform::HttpResponse> first, RequestBuilder build,
                         base::Channel<Chunk> out);

}  // namespace tarnwick::provider::openai
