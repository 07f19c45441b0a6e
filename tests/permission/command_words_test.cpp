// Reading a shell line into the commands it runs: what deny and ask rules are matched
// against.
#include "permission/command_words.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::permission {
namespace {

// Turns each command that lineCommands finds into one string through joinWords. It returns nullopt
// only when lineCommands refuses the line, so the tests can tell a refused line apart from an
// empty one, which gives an empty vector.
std::optional<std::vector<std::string>> read(const std::string& line) {
  auto commands = lineCommands(line);
  if (!commands) return std::nullopt;
  std::vector<std::string> out;
  for (const CommandWords& c : *commands) out.push_back(joinWords(c));
  return out;
}

using Lines = std::vector<std::string>;

// Each line maps to its commands in the order they run, with redirections, assignments, comments
// and here-document bodies dropped. A wrapper is listed once for each wrapper it peels: "sudo -u
// root nice -n 5 rm x" gives three entries, each shorter by one wrapper.
TEST(LineCommandsTest, SplitsListsPipelinesAndWrappers) {
  struct Case {
    std::string line;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"ls -la", {"ls -la"}},
      {"  \t rm\t-rf   x  ", {"rm -rf x"}},
      {"\\rm 'a b' \"c\"d r\"\"m", {"rm a b cd rm"}},
      {"/bin/rm x", {"rm x"}},
      {"true; rm x && ls || pwd | wc -l & echo\nid",
       {"true", "rm x", "ls", "pwd", "wc -l", "echo", "id"}},
      {"ls |& cat", {"ls", "cat"}},
      {"(cd a; rm x)", {"cd a", "rm x"}},
      {"{ rm x; }", {"rm x"}},
      {"if true; then rm x; else ls; fi", {"true", "rm x", "ls"}},
      {"! rm x", {"rm x"}},
      {"for f in a b; do rm $f; done", {"for f in a b", "rm $f"}},
      {"while true; do rm x; done", {"true", "rm x"}},
      {"f() { rm x; }; f", {"f", "rm x", "f"}},
      {"function f { rm x; }", {"function f { rm x", "rm x"}},
      {"case $x in a) rm y;; esac", {"case $x in a", "rm y"}},
      {"FOO=1 BAR=\"$HOME\" rm x", {"rm x"}},
      {"rm x >out 2>&1 <in", {"rm x"}},
      {">out rm x", {"rm x"}},
      {"rm x &>log; ls 2>>err", {"rm x", "ls"}},
      {"{fd}>f rm x", {"rm x"}},
      {"cat <<< 'rm x'", {"cat"}},
      {"ls # rm x\nrm y", {"ls", "rm y"}},
      {"echo a#b", {"echo a#b"}},
      {"echo a \\\nb", {"echo a b"}},
      // Here-document bodies are text, not commands; the line after the delimiter is.
      {"cat <<EOF > f\nrm x\nEOF\nrm y", {"cat", "rm y"}},
      {"cat <<'EOF'\nrm x\nEOF", {"cat"}},
      {"cat <<-EOF\n\trm x\n\tEOF\nls", {"cat", "ls"}},
      {"cat <<A <<B\nrm a\nA\nrm b\nB\nid", {"cat", "id"}},
      // Wrappers: listed with and without the wrapper.
      {"sudo -u root nice -n 5 rm x", {"sudo -u root nice -n 5 rm x", "nice -n 5 rm x", "rm x"}},
      {"command rm x", {"command rm x", "rm x"}},
      {"command -v rm", {"command -v rm"}},
      {"builtin cd x", {"builtin cd x", "cd x"}},
      {"env -i -u BAR FOO=1 rm x", {"env -i -u BAR FOO=1 rm x", "rm x"}},
      {"sudo -E FOO=1 /usr/bin/rm x", {"sudo -E FOO=1 /usr/bin/rm x", "rm x"}},
      {"env - rm x", {"env - rm x", "rm x"}},
      {"timeout -s KILL 5 rm x", {"timeout -s KILL 5 rm x", "rm x"}},
      {"timeout --sig=KILL 5s /bin/rm x", {"timeout --sig=KILL 5s /bin/rm x", "rm x"}},
      {"time -p rm x", {"time -p rm x", "rm x"}},
      {"exec -a name rm x", {"exec -a name rm x", "rm x"}},
      {"exec 3>f", {"exec"}},
      {"nohup rm x", {"nohup rm x", "rm x"}},
      {"stdbuf -oL -e0 rm x", {"stdbuf -oL -e0 rm x", "rm x"}},
      {"setsid -f rm x", {"setsid -f rm x", "rm x"}},
      {"ls | xargs -0 -I{} -n1 rm -rf {}", {"ls", "xargs -0 -I{} -n1 rm -rf {}", "rm -rf {}"}},
      {"xargs -i rm {}", {"xargs -i rm {}", "rm {}"}},
      {"nice -10 -- rm x", {"nice -10 -- rm x", "rm x"}},
      {"busybox rm x", {"busybox rm x", "rm x"}},
      {"ls | xargs", {"ls", "xargs"}},
      {"ls | xargs -0 xargs", {"ls", "xargs -0 xargs", "xargs"}},
      // Nested command texts.
      {"bash -c 'rm x; ls'", {"bash -c rm x; ls", "rm x", "ls"}},
      {"sh -euc \"cd /; rm -rf x\" sh a", {"sh -euc cd /; rm -rf x sh a", "cd /", "rm -rf x"}},
      {"bash -o pipefail -c 'rm x'", {"bash -o pipefail -c rm x", "rm x"}},
      {"bash script.sh", {"bash script.sh"}},
      {"find . -name '*.o' -exec rm {} + -print",
       {"find . -name *.o -exec rm {} + -print", "rm {}"}},
      {"find . -execdir sudo rm {} \\;", {"find . -execdir sudo rm {} ;", "sudo rm {}", "rm {}"}},
      {"", {}},
      {"   ", {}},
  };
  // SCOPED_TRACE tags any failure with the line. ASSERT_TRUE returns from the whole test, so a
  // refused line hides the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = read(c.line);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

// Each line here depends on expansion, substitution, evaluated or sourced text, or input fed to a
// command. The reader must refuse the line outright rather than return a partial list that a rule
// could be matched against.
TEST(LineCommandsTest, RefusesWhatItCannotReadWithCertainty) {
  const Lines lines = {
      "$(echo rm) -rf x",
      "`echo rm` x",
      "echo $(rm x)",
      "echo \"$(rm x)\"",
      "test -v 'a[$(rm x)]'",
      "echo ${X:=\\$\\050rm\\ x\\051}${X@P}",
      "echo \\$\\(rm x\\)",
      "echo $[1]",
      "cat <(rm x)",
      "tee >(sh)",
      "((x))",
      "$CMD x",
      "\"$CMD\" x",
      "r* x",
      "{rm,x}",
      "$'rm' x",
      "echo 'unterminated",
      "echo \"unterminated",
      "eval rm x",
      "source ./s.sh",
      ". ./s.sh",
      "trap 'rm x' EXIT",
      "alias x=rm",
      "let x",
      "[[ x -eq 1 ]]",
      "a[x]=1 ls",
      "declare -i x=y",
      "printf -v x %s y",
      "read 'a[x]'",
      "test -v 'a[x]'",
      "coproc rm x",
      "mapfile -C f x",
      "echo rm x | bash",
      "bash < cmds",
      "sh -s",
      "bash -c \"$X\"",
      "sudo $CMD",
      "timeout $T rm x",
      "env $VARS rm x",
      "env -S 'rm x'",
      "xargs --bogus rm",
      "sudo --pre rm",
      "find . -exec $X \\;",
      "find . -exec {} \\;",
      "cat <<EOF\nE\\\nOF\nrm x\nEOF",
      // The command would come from the input.
      "echo rm x | xargs env",
      "echo rm x | xargs nice -n 5",
      "printf 'rm x' | xargs -0 sh -c",
      "echo rm x | sudo -s",
      "echo rm x | doas -s",
  };
  // The line is streamed into the message because these checks carry no SCOPED_TRACE.
  for (const std::string& line : lines) {
    EXPECT_FALSE(read(line).has_value()) << "line: " << line;
  }
}

// A command text as one single-quoted shell word.
std::string singleQuoted(const std::string& text) {
  std::string out = "'";
  // Each embedded quote closes the word, adds an escaped quote and reopens it, so it's becomes
  // 'it'\''s'. Every level of nesting therefore survives the next wrap.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Eight nested "bash -c" layers around "rm x" are still read. A ninth layer, added as "sh -c",
// makes the whole line refused.
TEST(LineCommandsTest, NestingIsBounded) {
  std::string line = "rm x";
  for (int i = 0; i < 8; ++i) line = "bash -c " + singleQuoted(line);
  auto eight = read(line);
  ASSERT_TRUE(eight.has_value());
  // back() is the innermost command, because nested commands are listed after the wrapper that
  // holds them.
  EXPECT_EQ(eight->back(), "rm x");
  EXPECT_FALSE(read("sh -c " + singleQuoted(line)).has_value());
}

}  // namespace
}  // namespace tarnwick::permission
