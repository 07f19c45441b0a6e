/*
 * Checks the pure helpers behind the language-server tools: converting paths to file URIs and
 * back, locating a symbol on a one-based line as a zero-based LSP position in a chosen encoding,
 * reading location results, flattening hover contents and formatting diagnostics. Each test feeds
 * literal inputs and compares exact outputs, so no server is involved.
 */
#include "lsp/position.h"

#include <gtest/gtest.h>

namespace tarnwick::lsp {
namespace {

// Spaces, ?, # and % are percent-encoded, as is é; @, $, &, + and ~ stay literal, and a URI with a
// broken escape decodes to itself.
TEST(Uri, LinuxPathsRoundTripWithTheirEscapes) {
  EXPECT_EQ(pathToURI("/w/my app/x.go"), "file:///w/my%20app/x.go");
  EXPECT_EQ(uriToPath("file:///w/my%20app/x.go"), "/w/my app/x.go");
  EXPECT_EQ(pathToURI("/a/b?#%é@$&+,;=:~"), "file:///a/b%3F%23%25%C3%A9@$&+,;=:~");
  EXPECT_EQ(uriToPath(pathToURI("/a/b?#%é")), "/a/b?#%é");
  EXPECT_EQ(uriToPath("file:///a/b%2"), "file:///a/b%2") << "broken escape comes back unchanged";
  EXPECT_EQ(uriToPath("file:///a/%zzb"), "file:///a/%zzb");
}

TEST(Locate, ColumnsLinesAndErrors) {
  struct Case {
    std::string content;
    int64_t line;
    std::string symbol;
    std::string enc;
    int64_t wantLine, wantCol;
    std::string wantErr;
  };
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600
  // Columns count in the requested encoding: the four-byte character before sym counts as 2 in
  // UTF-16 and as 4 in UTF-8.
  std::vector<Case> cases = {
      {"foo := bar(foo)", 1, "foo", "utf-16", 0, 0, ""},
      {"foo := bar(foo)", 1, "bar", "utf-16", 0, 7, ""},
      {astral + "sym", 1, "sym", "utf-16", 0, 2, ""},
      {astral + "sym", 1, "sym", "utf-8", 0, 4, ""},
      {astral + "sym", 1, "sym", "utf-32", 0, 2, ""},
      {"a\nx = end\r\n", 2, "end", "utf-16", 1, 4, ""},
      {"a\nb\n", 3, "", "utf-16", 2, 0, ""},
      {"a\nb\n", 4, "x", "utf-16", 0, 0, "line 4 out of range (file has 3 lines)"},
      {"a\nb\n", 0, "x", "utf-16", 0, 0, "line 0 out of range (file has 3 lines)"},
      {"a\nb\n", 2, "zz", "utf-16", 0, 0, "symbol \"zz\" not found on line 2"},
      {"\xff\xfe"
       "x",
       1, "x", "utf-16", 0, 2, ""},
  };
  for (const Case& c : cases) {
    auto got = locate(c.content, c.line, c.symbol, c.enc);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got) << c.content << ": " << got.error().message();
    EXPECT_EQ(got->line, c.wantLine) << c.content;
    EXPECT_EQ(got->character, c.wantCol) << c.content;
  }
}

// Accepts a single Location, an array of Locations or an array of LocationLinks; null, empty text,
// non-object entries and entries with an empty uri yield nothing, and a start without a character
// is still kept.
TEST(ParseLocations, AllShapes) {
  EXPECT_TRUE(parseLocations("[]").empty());
  EXPECT_TRUE(parseLocations(" null ").empty());
  EXPECT_TRUE(parseLocations("").empty());
  EXPECT_TRUE(parseLocations("{\"uri\":\"\"}").empty());
  EXPECT_TRUE(parseLocations("[1]").empty());
  auto one = parseLocations(R"({"uri":"file:///a","range":{"start":{"line":3,"character":1}}})");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].uri, "file:///a");
  EXPECT_EQ(one[0].range.start.line, 3);
  auto links = parseLocations(
      R"([{"targetUri":"file:///b","targetRange":{"start":{"line":5,"character":0}},"originSelectionRange":{}},)"
      R"({"targetUri":""},{"targetUri":"file:///c","targetRange":{"start":{"line":1}}}])");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].uri, "file:///b");
  EXPECT_EQ(links[0].range.start.line, 5);
  EXPECT_EQ(links[1].uri, "file:///c");
}

// Hover contents may be a string, an array of marked strings joined by newlines, or markup content
// with a value; text is trimmed, and content that is not text gives an empty result.
TEST(Hover, MarkedTextShapes) {
  EXPECT_EQ(parseHover(R"j({"contents":["plain",{"language":"go","value":"func f()"}]})j"),
            "plain\nfunc f()");
  EXPECT_EQ(parseHover(R"({"contents":{"kind":"markdown","value":"  doc  "}})"), "doc");
  EXPECT_EQ(parseHover("null"), "");
  EXPECT_EQ(parseHover(R"({"contents":""})"), "");
  EXPECT_EQ(markedToText("42"), "");
  EXPECT_EQ(markedToText(R"("s")"), "s");
  EXPECT_EQ(markedToText(R"({"kind":"plaintext","value":""})"), "");
}

// Lines and columns print one-based, the source appears in brackets when it is set, messages are
// trimmed, and severity 2 prints warning, 3 info and 4 hint, while 0 and 7 both print error.
TEST(Diagnostics, SeverityNamesAndLayout) {
  Diagnostic vet{{{0, 4}, {0, 5}}, 2, "  unused x \n", "vet"};
  Diagnostic none{{{2, 0}, {2, 1}}, 0, "bad", ""};
  Diagnostic odd{{{9, 9}, {9, 9}}, 7, "odd", "x"};
  EXPECT_EQ(
      formatDiagnostics("a.go", {vet, none, odd}),
      "3 diagnostic(s) in a.go:\n1:5 warning [vet] unused x\n3:1 error bad\n10:10 error [x] odd");
  EXPECT_EQ(formatDiagnostics("a.go", {}), "no diagnostics for a.go");
  Diagnostic info{{}, 3, "i", ""}, hint{{}, 4, "h", ""};
  EXPECT_EQ(formatDiagnostics("p", {info, hint}), "2 diagnostic(s) in p:\n1:1 info i\n1:1 hint h");
}

}  // namespace
}  // namespace tarnwick::lsp
