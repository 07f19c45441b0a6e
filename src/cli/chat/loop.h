// Construction of the chat model and the free helpers of its update loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "cli/chat/model.h"
#include "event/event.h"
#include "tui/textarea.h"

namespace tarnwick::cli {

/// The chat model for ctrl (may be absent): display mode and first reasoning setting from
/// isTermuxTerminalFn, the controller's label, history, MCP host, commands and skills,
/// the input set up by configureChatTextarea and the spinner in the accent colour.
std::unique_ptr<chatTUI> newChatTUI(std::shared_ptr<control::Controller> ctrl, std::string missing,
                                    std::optional<base::Channel<event::Event>> eventCh, int width);

/// The input: no prompt, 16,384 characters, 1 to 5 rows following the content (up to
/// 16,384 lines), line breaks on alt+enter, ctrl+j and shift+enter, the terminal's own
/// cursor, focused.
void configureChatTextarea(tui::TextArea& ta);

/// True when a Termux variable is set, or PREFIX lies inside the Termux app.
bool isTermuxTerminal();
/// What newChatTUI asks; tests replace it.
extern std::function<bool()> isTermuxTerminalFn;

/// text split at line feeds into pieces of at most n lines (n below 1 counts as 1); a
/// text of n lines or fewer is one piece.
std::vector<std::string> chunkLines(std::string_view text, int n);

/// Runs command through the hook spawner with input plus a line feed on its standard
/// input, for at most 2 s; the first line of its trimmed output, trimmed. Failures,
/// time-outs and silence give whatever arrived, possibly "".
std::string runStatuslineCmd(std::string_view command, std::string_view input);

}  // namespace tarnwick::cli
