// One model step: the request, the chunk loop that turns the streamed answer into events,
// and the bookkeeping of a completed answer.
#include "agent/step.h"

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/text.h"
#include "provider/retry.h"
#include "provider/stream_reader.h"

namespace tarnwick::agent {

std::string finishReasonMessage(std::string_view finishReason) {
  if (finishReason == "length") return "response truncated: hit max output tokens";
  if (finishReason == "content_filter") return "response blocked by content filter";
  if (finishReason == "repetition_truncation") {
    return "response truncated: model repetition detected";
  }
  return "";
}

std::string streamRecoveryMessage(bool toolCallSeen, std::string_view partialText) {
  if (toolCallSeen) {
    return "The previous assistant response was interrupted while a tool call was streaming. "
           "Continue the same task now. If a tool is still needed, issue a fresh complete tool "
           "call from scratch; do not rely on any partial tool-call arguments from the "
           "interrupted stream.";
  }
  if (!base::TrimSpace(partialText).empty()) {
    return "The previous assistant response was interrupted during streaming. Continue the "
           "same task from immediately after the partial assistant message above. Do not "
           "repeat text that is already visible.";
  }
  return "The previous assistant response was interrupted during streaming before visible "
         "answer text was completed. Continue the same task now and provide the next useful "
         "response.";
}

std::string emptyFinalNotice(std::string_view providerName, const provider::Usage* usage,
                             size_t reasoningLen) {
  std::string finish = usage && !usage->FinishReason.empty() ? usage->FinishReason : "unknown";
  return fmt::format(
      "empty final answer blocked: {} returned no visible answer text (finish={}, "
      "reasoning={} chars); retrying",
      providerName, finish, reasoningLen);
}

namespace {

/// Holds back the start of a continued answer while it repeats the text the interrupted
/// answer already showed, so that front ends do not show it twice. The answer itself is
/// kept whole for the conversation; only what is shown is filtered.
class RepeatFilter {
 public:
  explicit RepeatFilter(std::string_view shown) : shown_(shown), holding_(!shown.empty()) {}

  /// The part of the delta to show.
  std::string Pass(std::string_view delta) {
    if (!holding_) return std::string(delta);
    held_ += delta;
    if (shown_.starts_with(held_)) return {};  // still saying what is on screen
    holding_ = false;
    if (held_.starts_with(shown_)) {
      skipped_ = shown_.size();
      return held_.substr(shown_.size());
    }
    return std::move(held_);  // a different answer: shown as it came
  }
  /// Bytes at the start of the answer that were not shown.
  size_t Skipped() const { return holding_ ? held_.size() : skipped_; }

 private:
  std::string_view shown_;
  bool holding_;
  std::string held_;
  size_t skipped_ = 0;
};

// Appends a piece of the answer. Growth is held to the answer budget: doubling past it
// would reserve up to twice the largest answer that can arrive, and the copy made while
// growing would hold both blocks at once.
void appendAnswer(std::string& s, std::string_view piece) {
  const size_t need = s.size() + piece.size();
  if (need > s.capacity()) {
    s.reserve(std::max(need, std::min(s.capacity() * 2, provider::kMaxAnswerBytes)));
  }
  s.append(piece);
}

event::Event textEvent(event::Kind kind, std::string text) {
  event::Event e;
  e.Kind = kind;
  e.Text = std::move(text);
  return e;
}

}  // namespace

std::string Agent::systemPrompt() const {
  std::string out;
  for (const auto& m : session_->Snapshot()) {
    if (m.Role != provider::kRoleSystem) continue;
    if (!out.empty()) out += '\n';
    out += provider::ContentString(m.Content);
  }
  return out;
}

void Agent::recordUsage(const std::shared_ptr<const provider::Usage>& u) {
  {
    std::lock_guard lock(usageMu_);
    lastUsage_ = u;
  }
  sessCacheHit_.fetch_add(u->CacheHitTokens);
  sessCacheMiss_.fetch_add(u->CacheMissTokens);
}

void Agent::finishReasoning(const base::Context& ctx, int step, bool hooksActive,
                            std::string& reasoning, const std::string& signature,
                            std::string& shown) {
  if (!hooksActive || reasoning.empty()) {
    shown = reasoning;
    return;
  }
  shown = hooks_->PostLLMCall(ctx, reasoning, step);
  if (!shown.empty()) emit(textEvent(event::Kind::kReasoning, shown));
  if (signature.empty()) reasoning = shown;
}

StepResult Agent::stream(const base::Context& ctx, int step, std::string_view shownBefore) {
  auto sink = sink_;
  base::Context sctx = provider::WithRetryNotify(ctx, [sink](const provider::RetryInfo& info) {
    event::Event e;
    e.Kind = event::Kind::kRetry;
    e.RetryAttempt = info.Attempt;
    e.RetryMax = info.Max;
    sink->Emit(e);
  });

  provider::Request req;
  req.Messages = session_->Snapshot();
  req.Tools = tools_->Schemas();
  req.Temperature = temperature_;
  if (prefixTracker_) prefixTracker_->Capture(systemPrompt(), req.Tools, session_->RewriteVersion());

  StepResult failed;
  // Ends the provider's reading when the step leaves early (an answer over its budget), so
  // no reader stays blocked on a chunk nobody takes; after a closed queue it changes nothing.
  auto [pctx, endStream] = base::WithCancel(sctx);
  struct EndStream {
    base::CancelFunc& fn;
    ~EndStream() { fn(); }
  } endOnExit{endStream};
  auto ch = prov_->Stream(pctx, req);
  if (!ch) {
    failed.Err = ch.error();
    return failed;
  }

  const bool hooksActive = hooks_ && hooks_->HasPostLLMCall();
  StepResult r;
  std::string shown;
  bool done = false;
  // Providers bound their own answers; this holds for any provider.
  provider::AnswerBudget budget;
  RepeatFilter repeat(base::TrimSpace(shownBefore).empty() ? std::string_view() : shownBefore);
  auto cut = [&](base::Error err) {
    r.Calls.clear();
    r.Cut = true;
    r.Err = std::move(err);
    finishReasoning(sctx, step, hooksActive, r.Reasoning, r.Signature, shown);
    return std::move(r);
  };
  for (;;) {
    auto got = ch->Recv(sctx);
    if (!got) {
      failed.Err = got.error();
      return failed;
    }
    if (!got->has_value()) break;
    provider::Chunk& c = **got;
    size_t bytes = c.Text.size();
    if (c.Type == provider::ChunkType::kToolCallComplete && c.ToolCall) {
      bytes = c.ToolCall->Arguments.size();
    }
    if (!budget.Take(bytes)) return cut(provider::AnswerTooLarge());
    switch (c.Type) {
      case provider::ChunkType::kText:
        appendAnswer(r.Text, c.Text);
        if (std::string show = repeat.Pass(c.Text); !show.empty()) {
          emit(textEvent(event::Kind::kText, std::move(show)));
        }
        break;
      case provider::ChunkType::kReasoning:
        appendAnswer(r.Reasoning, c.Text);
        if (!c.Signature.empty()) r.Signature = c.Signature;
        if (!c.Text.empty() && !hooksActive) emit(textEvent(event::Kind::kReasoning, c.Text));
        break;
      case provider::ChunkType::kToolCallStart:
        r.ToolCallSeen = true;
        if (c.ToolCall) {
          event::Event e;
          e.Kind = event::Kind::kToolDispatch;
          e.Tool.ID = c.ToolCall->ID;
          e.Tool.Name = c.ToolCall->Name;
          e.Tool.ReadOnly = toolReadOnly(c.ToolCall->Name);
          e.Tool.Partial = true;
          emit(std::move(e));
        }
        break;
      case provider::ChunkType::kToolCallComplete:
        r.ToolCallSeen = true;
        if (c.ToolCall) r.Calls.push_back(*c.ToolCall);
        break;
      case provider::ChunkType::kUsage:
        if (c.Usage) {
          r.Usage = c.Usage;
          recordUsage(r.Usage);
        }
        break;
      case provider::ChunkType::kDone:
        done = true;
        break;
      case provider::ChunkType::kError:
        if (provider::IsAnswerTooLarge(c.Err)) return cut(c.Err);
        if (provider::IsStreamInterrupted(c.Err)) {
          finishReasoning(sctx, step, hooksActive, r.Reasoning, r.Signature, shown);
          r.Interrupted = true;
          r.Err = c.Err;
          return r;
        }
        failed.Err = c.Err ? c.Err : base::NewError("stream failed");
        return failed;
      default:
        break;
    }
  }
  // A queue closed early because the turn was cancelled is not a finished answer.
  if (!done && sctx.Done()) {
    failed.Err = sctx.Err();
    return failed;
  }
  finishReasoning(sctx, step, hooksActive, r.Reasoning, r.Signature, shown);
  if (!r.Text.empty() || !shown.empty()) {
    event::Event e = textEvent(event::Kind::kMessage, r.Text.substr(repeat.Skipped()));
    e.Reasoning = shown;
    emit(std::move(e));
  }
  return r;
}

void Agent::completeStep(const StepResult& r) {
  std::shared_ptr<const event::CacheDiagnostics> diag;
  if (prefixTracker_) diag = prefixTracker_->Complete(r.Usage.get());
  if (r.Usage && r.Usage->TotalTokens > 0) {
    event::Event e;
    e.Kind = event::Kind::kUsage;
    e.Usage = r.Usage;
    e.Pricing = pricing_;
    e.CacheDiagnostics = diag;
    e.SessionHit = sessCacheHit_.load();
    e.SessionMiss = sessCacheMiss_.load();
    emit(std::move(e));
  }
  if (r.Usage) {
    std::string notice = finishReasonMessage(r.Usage->FinishReason);
    if (!notice.empty()) {
      event::Event e = textEvent(event::Kind::kNotice, std::move(notice));
      e.Level = event::Level::kWarning;
      emit(std::move(e));
    }
  }
  provider::Message m;
  m.Role = std::string(provider::kRoleAssistant);
  m.Content = r.Text;
  m.ReasoningContent = r.Reasoning;
  m.ReasoningSignature = r.Signature;
  m.ToolCalls = r.Calls;
  session_->Add(std::move(m));
}

}  // namespace tarnwick::agent
