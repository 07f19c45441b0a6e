// Fuzz targets of the parsers that read outside bytes. Each target is a function of the
// input that checks an invariant of the parser (two readers agree, a round trip holds, a
// refusal is kept) and reports a broken one through Check. The same functions run under
// libFuzzer (scripts/fuzz: one program per target, a broken invariant aborts) and in the
// replay test, which feeds them the committed corpus and regression inputs under the
// sanitizers (a broken invariant fails the test with its text).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick::fuzz {

/// A broken invariant, as the replay test reports it.
struct Broken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Reports a broken invariant: aborts in a libFuzzer build, throws Broken otherwise.
[[noreturn]] void Fail(const std::string& what);

inline void Check(bool ok, std::string_view what) {
  if (!ok) Fail(std::string(what));
}

using Target = void (*)(std::string_view data);

// The targets, one source file each.
void FuzzJson(std::string_view data);
void FuzzOpenAIStream(std::string_view data);
void FuzzAnthropicStream(std::string_view data);
void FuzzSseLines(std::string_view data);
void FuzzLogLines(std::string_view data);
void FuzzGoParse(std::string_view data);
void FuzzToml(std::string_view data);
void FuzzShellWords(std::string_view data);
void FuzzMarkdown(std::string_view data);
void FuzzLatex(std::string_view data);
void FuzzDotEnv(std::string_view data);
void FuzzGitignore(std::string_view data);
void FuzzRpc(std::string_view data);
void FuzzHttpResponse(std::string_view data);
void FuzzWsFrames(std::string_view data);
void FuzzHttpRequest(std::string_view data);
void FuzzFeishuFrame(std::string_view data);

}  // namespace tarnwick::fuzz
