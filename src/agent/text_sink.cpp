/*
 * Prints agent events as plain terminal text. Emit switches on the event kind and keeps per-turn
 * flags that decide where line breaks go; a turn start clears them all, and a final message clears
 * all but wroteAnything_. With a renderer, the final message moves the cursor back over the
 * streamed answer, counted by streamedRows and visibleWidth, and prints the rendered form in its
 * place.
 */
#include "agent/text_sink.h"

#include <utf8proc.h>

#include <fmt/format.h>

#include "base/text.h"

namespace tarnwick::agent {

namespace {

constexpr std::string_view kFaint = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
// A streamed answer that moved the cursor down 200 rows or more is left as streamed rather than
// redrawn.
constexpr int kMaxRedrawRows = 200;
constexpr size_t kMaxArgRunes = 120;

std::string dimText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + kFaint.size() + kReset.size());
  out.append(kFaint).append(s).append(kReset);
  return out;
}

// Length of a colour sequence (ESC "[" digits and ";" then "m") at s[i], or 0.
size_t colourSequenceLen(std::string_view s, size_t i) {
  // Only ESC, '[', digits or semicolons, then 'm' counts, so "\x1b[2m" gives 4. Other escapes, or
  // one cut off at the end, give 0 and count as text. i must lie inside s.
  if (s[i] != '\x1b' || i + 1 >= s.size() || s[i + 1] != '[') return 0;
  size_t j = i + 2;
  while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
  return j < s.size() && s[j] == 'm' ? j + 1 - i : 0;
}

}  // namespace

TextSink::TextSink(std::ostream& out, std::shared_ptr<Renderer> renderer, int termWidth)
    : out_(&out), renderer_(std::move(renderer)), termWidth_(termWidth) {}

std::shared_ptr<TextSink> NewTextSink(std::ostream& out, std::shared_ptr<Renderer> renderer,
                                      int termWidth) {
  return std::make_shared<TextSink>(out, std::move(renderer), termWidth);
}

void TextSink::Emit(const event::Event& e) {
  std::ostream& out = *out_;
  switch (e.Kind) {
    case event::Kind::kTurnStarted:
      wroteReasoningHeader_ = wroteReasoningBody_ = textWritten_ = wroteAnything_ = false;
      return;
    case event::Kind::kReasoning:
      // The dimmed marker prints once per turn even when reasoning is hidden; the text itself
      // prints only after SetShowReasoning(true).
      if (!wroteReasoningHeader_) {
        out << dimText("  ▎ thinking") << '\n';
        wroteReasoningHeader_ = true;
      }
      if (showReasoning_ && !e.Text.empty()) {
        out << dimText(e.Text);
        wroteReasoningBody_ = true;
      }
      wroteAnything_ = true;
      break;
    case event::Kind::kText:
      // Reasoning text does not end its own line, so the answer starts on a new line after a
      // printed reasoning body.
      if (wroteReasoningHeader_ && wroteReasoningBody_ && !textWritten_) out << '\n';
      out << e.Text;
      textWritten_ = true;
      wroteAnything_ = true;
      break;
    case event::Kind::kMessage:
      closeTextStream(e.Text, e.Reasoning);
      break;
    case event::Kind::kToolDispatch:
      if (e.Tool.Partial) return;
      out << fmt::format("  -> {} {}\n", e.Tool.Name, CompactArgs(e.Tool.Args));
      wroteAnything_ = true;
      break;
    case event::Kind::kToolResult:
      if (e.Tool.Err.empty()) return;
      out << fmt::format("  ⊘ {} {}\n", e.Tool.Name, e.Tool.Err);
      wroteAnything_ = true;
      break;
    case event::Kind::kUsage: {
      // Ends the answer's open line so the usage line starts on its own.
      if (textWritten_) {
        out << '\n';
        textWritten_ = false;
      }
      std::string line = FormatUsageLine(e.Usage.get(), e.Pricing.get(), e.CacheDiagnostics.get());
      if (!line.empty()) {
        out << line << '\n';
        wroteAnything_ = true;
      }
      break;
    }
    case event::Kind::kNotice:
      out << fmt::format("  {} {}\n", e.Level == event::Level::kWarning ? "!" : "·", e.Text);
      wroteAnything_ = true;
      break;
    case event::Kind::kPhase:
      // A blank line separates a phase heading from earlier output of the same turn.
      if (wroteAnything_) out << '\n';
      out << fmt::format("[{}]\n", e.Text);
      wroteAnything_ = true;
      break;
    case event::Kind::kCompactionStarted:
      out << dimText("  ⋯ compacting conversation…") << '\n';
      wroteAnything_ = true;
      break;
    case event::Kind::kCompactionDone:
      compactionDone(e.Compaction);
      break;
    default:
      return;
  }
  out.flush();
}

void TextSink::compactionDone(const event::Compaction& c) {
  if (c.Summary.empty()) return;
  std::ostream& out = *out_;
  out << dimText(fmt::format("  ⋯ compacted {} messages ({})", c.Messages, c.Trigger)) << '\n';
  std::string_view summary = c.Summary;
  while (!summary.empty() && summary.back() == '\n') summary.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t nl = summary.find('\n', start);
    std::string_view piece = summary.substr(start, nl == std::string_view::npos ? nl : nl - start);
    out << dimText("    " + std::string(piece)) << '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  wroteAnything_ = true;
}

void TextSink::closeTextStream(const std::string& text, const std::string& reasoning) {
  std::ostream& out = *out_;
  if (!text.empty()) wroteAnything_ = true;
  bool redrawn = false;
  if (!text.empty() && renderer_) {
    // At width 80, streamed "abc\n" then a 170-cell line gives 0 + 1 + 2 = 3 rows. '\r' and ESC[3A
    // reach the start of "abc", ESC[0J clears below, and the rendered text takes its place.
    int rows = streamedRows(text, termWidth_);
    if (rows < kMaxRedrawRows) {
      out << '\r';
      if (rows > 0) out << fmt::format("\x1b[{}A", rows);
      out << "\x1b[0J" << renderer_->Render(text);
      redrawn = true;
    }
  }
  // Without a redraw, the streamed answer or a printed reasoning body still needs its line ended.
  if (!redrawn && (!text.empty() || (!reasoning.empty() && wroteReasoningBody_))) out << '\n';
  wroteReasoningHeader_ = wroteReasoningBody_ = textWritten_ = false;
}

std::string FormatUsageLine(const provider::Usage* usage, const provider::Pricing* pricing,
                            const event::CacheDiagnostics* diag) {
  if (!usage || usage->TotalTokens == 0) return "";
  std::string cache;
  if (usage->PromptTokens > 0) {
    // Example: 1000 prompt tokens with 800 cache hits and no miss count give " (800 cached / 200
    // new)"; a nonzero CacheMissTokens is used as given.
    int64_t fresh = usage->CacheMissTokens;
    if (fresh == 0) fresh = std::max<int64_t>(0, usage->PromptTokens - usage->CacheHitTokens);
    cache = fmt::format(" ({} cached / {} new)", usage->CacheHitTokens, fresh);
  }
  std::string reasoning =
      usage->ReasoningTokens > 0 ? fmt::format(" ({} reasoning)", usage->ReasoningTokens) : "";
  std::string cost =
      pricing ? fmt::format(" · {}{:.4f}", pricing->Symbol(), pricing->Cost(*usage)) : "";
  std::string prefix;
  if (diag && diag->PrefixChanged) {
    std::string reasons;
    for (const auto& r : diag->PrefixChangeReasons) {
      if (!reasons.empty()) reasons += '+';
      reasons += r;
    }
    prefix = " · cache prefix changed: " + (reasons.empty() ? std::string("unknown") : reasons);
  }
  return fmt::format("  · {} tok · in {}{} · out {}{}{}{}", usage->TotalTokens,
                     usage->PromptTokens, cache, usage->CompletionTokens, reasoning, cost, prefix);
}

std::string CompactArgs(std::string_view args) {
  std::string_view s = base::TrimSpace(args);
  // Counts runes, not bytes: a 130-rune argument text becomes its first 120 runes plus "...".
  if (base::RuneCount(s) <= kMaxArgRunes) return std::string(s);
  return std::string(base::FirstRunes(s, kMaxArgRunes)) + "...";
}

int visibleWidth(std::string_view text) {
  int width = 0;
  for (size_t i = 0; i < text.size();) {
    if (size_t n = colourSequenceLen(text, i)) {
      i += n;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(text, i);
    i += d.size;
    // An undecodable single byte counts one cell; a negative utf8proc width counts zero.
    if (d.rune == base::kRuneError && d.size == 1) {
      ++width;
      continue;
    }
    // Ambiguous-width characters count one cell: no East Asian code page here.
    width += std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(d.rune)));
  }
  return width;
}

int streamedRows(std::string_view text, int width) {
  // A width below 1 falls back to 80, keeping the division below valid.
  if (width < 1) width = 80;
  int rows = 0;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    int w = visibleWidth(line);
    // A line of w cells wraps (w - 1) / width times: 80 cells at width 80 fill one row, 81 take
    // two.
    if (w > 0) rows += (w - 1) / width;
    if (nl == std::string_view::npos) break;
    // Each newline moves one row down; a final unterminated line adds none.
    ++rows;
    start = nl + 1;
  }
  return rows;
}

}  // namespace tarnwick::agent
