// The front-matter reader: the optional metadata block at the top of a Markdown document,
// fenced by "---" lines, one "key: value" per line with simple dash lists. Every value is
// text; there is no nesting, typing or escaping. Memories, skills, custom commands and
// output styles all read their files through it.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tarnwick::frontmatter {

/// A document split into its header map and its body.
struct Document {
  std::map<std::string, std::string> Meta;  // empty when there is no (closed) block
  std::string Body;
};

/// Splits doc into its front matter and body. CRLF pairs become LF first; keys are trimmed
/// and lower-cased, values trimmed and stripped of surrounding quote characters; an empty
/// value followed by "-" lines gets the items joined by ", ". Never fails.
Document Split(std::string_view doc);

}  // namespace tarnwick::frontmatter
