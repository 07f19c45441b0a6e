// The plain-text event printer of the one-shot run: reasoning under a dimmed marker, the
// answer streamed as it arrives (and replaced by its rendered markdown when a renderer is
// given), one short line per tool call, tool error, notice, phase, compaction and usage.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "agent/interfaces.h"
#include "event/event.h"
#include "provider/message.h"

namespace tarnwick::agent {

/// Prints events on out. Expects one event at a time (wrap it with event::Sync when
/// several threads emit). out must outlive the sink.
class TextSink : public event::Sink {
 public:
  /// A renderer (may be absent) and the terminal width in columns for counting rows.
  TextSink(std::ostream& out, std::shared_ptr<Renderer> renderer, int termWidth);

  void SetShowReasoning(bool show) { showReasoning_ = show; }
  void Emit(const event::Event& e) override;

 private:
  void closeTextStream(const std::string& text, const std::string& reasoning);
  void compactionDone(const event::Compaction& c);

  std::ostream* out_;
  std::shared_ptr<Renderer> renderer_;
  int termWidth_;
  bool wroteReasoningHeader_ = false;
  bool wroteReasoningBody_ = false;
  bool textWritten_ = false;
  bool showReasoning_ = false;
  bool wroteAnything_ = false;
};

std::shared_ptr<TextSink> NewTextSink(std::ostream& out, std::shared_ptr<Renderer> renderer,
                                      int termWidth);

/// The usage line shared with the chat screen; empty without usage or with 0 tokens.
std::string FormatUsageLine(const provider::Usage* usage, const provider::Pricing* pricing,
                            const event::CacheDiagnostics* diag);

/// Arguments shortened for display: trimmed, at most 120 characters then "...".
std::string CompactArgs(std::string_view args);

/// Display width in cells with colour sequences removed.
int visibleWidth(std::string_view text);
/// How many rows the cursor moved down while text was printed at that width.
int streamedRows(std::string_view text, int width);

}  // namespace tarnwick::agent
