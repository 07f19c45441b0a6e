// Lines of source and tool output in a fixed number of columns (tab expansion, cutting,
// syntax highlighting chosen by file name) and the diff card of file-changing tools.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"

namespace tarnwick::cli {

/// Text from outside (tool arguments, file contents, tool output) made safe to draw:
/// every escape sequence other than SGR and every control character other than tab is
/// removed, so nothing but colours reaches the terminal and widths stay true.
std::string stripUnsafeControls(std::string_view s);

/// Tabs to blanks, stops every 4 columns; every other character counts one column.
std::string expandTabs(std::string_view s);
/// Tabs expanded, then cut to max(width, 1) cells without a marker.
std::string clampPlain(std::string_view s, int width);
/// The line coloured for the file type of fileName; the line unchanged when it is empty
/// or anything fails. Every coloured token is ESC[38;5;<n>m, text, ESC[0m.
std::string highlightCode(std::string_view fileName, std::string_view line);
/// clampPlain, then highlightCode when colour is on.
std::string highlightClamped(std::string_view text, std::string_view fileName, int width);
/// The directory holding the highlighter's output language, style and lexer map; must
/// be called before the first highlightCode to take effect (tests).
void setHighlightDataDir(std::string dir);

/// The diff card: the header like a tool card with the path and counts, then the
/// numbered lines; no lines at all for an empty diff. maxLines <= 0 means no fold.
std::vector<std::string> diffBlock(std::string_view toolName, std::string_view argsJSON,
                                   const event::FileDiff& d, int width, int maxLines);
/// "+A -R" coloured; "" when both are 0.
std::string diffStat(const event::FileDiff& d);
std::vector<std::string> diffBody(const event::FileDiff& d, std::string_view path, int width,
                                  int maxLines);
std::string diffBar(char sign, std::string_view text, std::string_view path, int width,
                    std::string_view bg, int lineNo, std::string_view signColor, int gutter);
std::string diffContext(std::string_view text, std::string_view path, int width, int lineNo,
                        int gutter);
/// Digits of the largest hunk range end, at least 2.
int gutterWidth(const std::vector<std::string_view>& lines);
std::string lpad(int n, int width);
/// The background escape written again after every reset of a highlighted text.
std::string reapplyBG(std::string_view highlighted, std::string_view bg);
/// The decimal value of s; 0 when it is not a number.
int atoi(std::string_view s);

}  // namespace tarnwick::cli
