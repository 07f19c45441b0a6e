// The fast log reader against the strict decoder: for every log, valid or damaged, the
// same messages or the same error text, and the same user messages for previews; and a
// random round trip through Save and LoadSession.
#include "agent/log_reader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "agent/branch.h"
#include "agent/log_file.h"
#include "base/json.h"
#include "store_helpers.h"
#include "support/mutation.h"
#include "support/temp_tree.h"

namespace tarnwick::agent {
namespace {

using namespace std::string_literals;

// What the strict decoder alone makes of a log: its messages or its first failure.
std::expected<std::vector<provider::Message>, base::Error> strictDecode(std::string_view data) {
  std::vector<provider::Message> out;
  MessageDecoder dec(data);
  for (;;) {
    auto next = dec.Next();
    // The first failure wins: messages decoded before it are dropped and only the error is
    // returned, just as a failed load returns no session.
    if (!next) return std::unexpected(next.error());
    // An empty optional marks the end of input, so empty or blank-only data gives an empty list.
    if (!next->has_value()) return out;
    out.push_back(std::move(**next));
  }
}

// The texts of the user messages before the first value that fails, strictly read.
std::vector<std::string> strictUserTexts(std::string_view data) {
  std::vector<std::string> out;
  MessageDecoder dec(data);
  for (;;) {
    auto next = dec.Next();
    // Unlike strictDecode, a failure here just ends the list, so user texts before a damaged value
    // still count.
    if (!next || !next->has_value()) return out;
    if ((*next)->Role == provider::kRoleUser)
      out.push_back(provider::ContentString((*next)->Content));
  }
}

std::vector<std::string> fastUserTexts(const std::string& data, int64_t* count = nullptr) {
  std::vector<std::string> texts;
  // CountUserMessages passes each user message's text to the callback, and its result is compared
  // with the number of texts collected.
  int64_t n = CountUserMessages(data, [&](const std::string& text) {
    texts.push_back(text);
    return false;  // hand over every user message's text
  });
  // The count pointer is optional, so callers that only want the texts pass nothing.
  if (count) *count = n;
  return texts;
}

std::string describe(const std::expected<std::vector<provider::Message>, base::Error>& r) {
  // Used only in failure output: the error text, or one marshalled line for each message.
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const provider::Message& m : *r) out += provider::MarshalMessage(m) + "\n";
  return out;
}

// Compares the fast reader with the strict decoder on one log, in memory and on disk.
void expectSameReading(const std::string& data, const testing::TempTree& tmp) {
  auto strict = strictDecode(data);
  auto fast = DecodeLog(data);
  // DecodeLog must succeed exactly when strict decoding does. When both succeed the messages must
  // be equal, and when both fail the error texts must match word for word.
  EXPECT_EQ(fast.has_value(), strict.has_value());
  if (fast && strict) {
    EXPECT_TRUE(*fast == *strict) << describe(fast).substr(0, 400) << "\nvs\n"
                                  << describe(strict).substr(0, 400);
  } else if (!fast && !strict) {
    EXPECT_EQ(fast.error().message(), strict.error().message());
  }
  // When strict reading succeeds, the expected user texts come from its full result. When it
  // fails, they are the user texts read before the failure.
  std::vector<std::string> want;
  if (strict) {
    for (const provider::Message& m : *strict) {
      if (m.Role == provider::kRoleUser) want.push_back(provider::ContentString(m.Content));
    }
  } else {
    want = strictUserTexts(data);
  }
  int64_t count = -1;
  EXPECT_EQ(fastUserTexts(data, &count), want);
  // The count returned must equal the number of texts handed over.
  EXPECT_EQ(count, static_cast<int64_t>(want.size()));

  // The same bytes on disk: LoadSession must succeed exactly when strict decoding does, and its
  // error is the strict text with "decode <path>: " in front.
  std::string path = tmp.write("log.jsonl", data);
  auto loaded = LoadSession(path);
  ASSERT_EQ(loaded.has_value(), strict.has_value());
  if (loaded) {
    EXPECT_TRUE((*loaded)->Snapshot() == *strict);
  } else {
    EXPECT_EQ(loaded.error().message(), "decode " + path + ": " + strict.error().message());
  }
  // The preview's Turns equals the user count from strict reading, for damaged logs as well as
  // valid ones.
  EXPECT_EQ(previewSession(path).Turns, static_cast<int64_t>(want.size()));
}

TEST(LogReader, AgreesWithTheStrictDecoderOnEveryKindOfLog) {
  const std::string hi = "{\"role\":\"user\",\"content\":\"hi\"}\n";
  const std::string ok = "{\"role\":\"assistant\",\"content\":\"ok\"}\n";
  // deep is kMaxJsonDepth '[' followed by as many ']'. Placed whole inside an object it is one
  // level past the limit. With its outer pair removed it is kMaxJsonDepth - 1 levels, and the
  // object brings the total to exactly the limit.
  const std::string deep =
      std::string(base::kMaxJsonDepth, '[') + std::string(base::kMaxJsonDepth, ']');
  struct Case {
    const char* name;
    std::string log;
  } cases[] = {
      {"empty", ""},
      {"blank lines only", "\n\n  \r\n\t\n"},
      {"plain", hi + ok},
      {"no final line feed", hi + ok.substr(0, ok.size() - 1)},
      {"crlf", "{\"role\":\"user\",\"content\":\"a\"}\r\n{\"role\":\"assistant\"}\r\n"},
      {"blank lines and white space around values", "\n\n  " + hi + "\n\t \n" + ok + "\r\n\n"},
      {"two values on one line",
       "{\"role\":\"user\",\"content\":\"a\"}{\"role\":\"user\",\"content\":\"b\"}\n" + hi},
      {"one value over several lines", "{\"role\":\n\"user\",\n\"content\":\"a\"}\n" + hi},
      {"unknown keys with every kind of value",
       "{\"role\":\"user\",\"content\":\"one\",\"extra\":[1,{\"a\":\"}\"}],\"n\":-1.5e3,\"t\":true,"
       "\"z\":null,\"o\":{}}\n"},
      {"duplicate keys: the last wins",
       "{\"role\":\"tool\",\"role\":\"user\",\"content\":\"a\",\"content\":\"b\"}\n"},
      {"duplicate key whose last value has the wrong type",
       "{\"role\":\"user\",\"role\":5}\n" + hi},
      {"duplicate key whose first value has the wrong type",
       "{\"role\":5,\"role\":\"user\"}\n" + hi},
      {"null members", "{\"role\":null,\"content\":null,\"name\":null,\"tool_calls\":null}\n" + hi},
      {"a null line", "null\n" + hi},
      {"escapes",
       "{\"role\":\"user\",\"content\":\"a\\u0026b \\u003cc\\u003e \\\"q\\\" \\\\ \\/ "
       "\\b\\f\\n\\r\\t \\u00e9 \\ud83d\\ude00\"}\n"},
      {"escaped NUL", "{\"role\":\"user\",\"content\":\"a\\u0000b\"}\n"},
      {"raw NUL inside a string", "{\"role\":\"user\",\"content\":\"a\0b\"}\n"s + hi},
      {"raw NUL between lines", hi + "\0\n"s + hi},
      {"byte order mark at the start", "\xEF\xBB\xBF" + hi},
      {"byte order mark on a later line", hi + "\xEF\xBB\xBF" + hi},
      {"invalid UTF-8 in a string", "{\"role\":\"user\",\"content\":\"a\xFF\xFE b\"}\n" + hi},
      {"invalid UTF-8 in a key", "{\"ro\xFFle\":\"user\",\"role\":\"user\"}\n" + hi},
      {"lone surrogate escapes",
       "{\"role\":\"user\",\"content\":\"\\ud800 \\udc00x \\ud800\\ud800\\udc00\"}\n" + hi},
      {"line separators",
       "{\"role\":\"user\",\"content\":\"a\xE2\x80\xA8"
       "b\"}\n"},
      {"content as a parts list",
       "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"x\"},{\"type\":\"image_url\","
       "\"image_url\":{\"url\":\"data:a\"}},{\"type\":\"text\",\"text\":\"y\"}]}\n" +
           hi},
      {"content as other values",
       "{\"role\":\"user\",\"content\":12.50}\n{\"role\":\"user\",\"content\":{\"b\":1,\"a\":[true]"
       "}}\n{\"role\":\"user\",\"content\":false}\n" +
           hi},
      {"content numbers in every form",
       "{\"role\":\"user\",\"content\":[0,-0,1e2,1E-7,123456789012345678,1.0,-2.5e+300]}\n"},
      {"a number too big for simdjson",
       "{\"role\":\"user\",\"content\":\"a\",\"x\":123456789012345678901234567890}\n" + hi},
      {"a number out of range", "{\"role\":\"user\",\"content\":\"a\",\"x\":1e400}\n" + hi},
      {"tool calls",
       "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"c1\",\"name\":\"ls\",\"arguments\":\"{"
       "\\\"p\\\":1}\",\"type\":\"function\"},{\"id\":\"c2\",\"name\":null}]}\n" +
           hi},
      {"tool call with duplicate keys",
       "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"a\",\"id\":\"b\"}]}\n"},
      {"tool calls not a list", "{\"role\":\"assistant\",\"tool_calls\":{}}\n" + hi},
      {"tool call not an object", "{\"role\":\"assistant\",\"tool_calls\":[null]}\n" + hi},
      {"tool call member of the wrong type",
       "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":1}]}\n" + hi},
      {"wrong type for role", "{\"role\":5}\n" + hi},
      {"wrong type for name", hi + "{\"role\":\"tool\",\"name\":[]}\n" + hi},
      {"a bare string", "\"hello\"\n" + hi},
      {"a bare number", "42\n" + hi},
      {"a bare list", "[1]\n" + hi},
      {"cut before the last brace", hi + "{\"role\":\"assistant\",\"content\":\"ok\""},
      {"cut inside a string", hi + "{\"role\":\"assistant\",\"content\":\"o"},
      {"cut inside a literal", hi + "tr"},
      {"truncated last line after users", hi + hi + hi + "{\"role\":\"us"},
      {"malformed line in the middle", hi + "{\"role\":}\n" + hi},
      {"stray closing brace", hi + "}\n"},
      {"raw tab inside a string", "{\"role\":\"us\ter\"}\n"},
      {"bad escape", hi + "{\"role\":\"user\",\"content\":\"\\x\"}\n" + hi},
      {"literal typo", hi + "{\"role\":\"user\",\"content\":\"a\",\"t\":tru}\n" + hi},
      {"missing comma in an unknown value", hi + "{\"role\":\"user\",\"x\":[1 2]}\n" + hi},
      {"mismatched brackets in an unknown value", hi + "{\"role\":\"user\",\"x\":[1}}\n" + hi},
      {"leading zero", hi + "{\"role\":\"user\",\"x\":01}\n" + hi},
      {"nesting at the limit", "{\"role\":\"user\",\"content\":\"a\",\"x\":" +
                                   deep.substr(1, deep.size() - 2) + "}\n" + hi},
      {"nesting one past the limit", hi + "{\"role\":\"user\",\"x\":" + deep + "}\n" + hi},
      {"handoff text",
       "{\"role\":\"user\",\"content\":\"tarnwick executor handoff\\n\\nOriginal task:\\nfix "
       "it\\n\\nPlanner output:\\nplan\"}\n"},
  };
  // All cases share one tree; each case rewrites log.jsonl.
  testing::TempTree tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameReading(c.log, tmp);
  }
}

TEST(LogReader, AgreesOnALineOfAHundredMegabytes) {
  testing::TempTree tmp;
  std::string text;
  text.reserve(100 << 20);
  const std::string piece = "line <tag> & \\\"quoted\\\" \\u00e9\\n";
  while (text.size() < (100 << 20)) text += piece;
  // An assistant line follows the huge one, so the reader has to find where the huge line ends.
  std::string log = "{\"role\":\"user\",\"content\":\"" + text + "\"}\n{\"role\":\"assistant\"}\n";
  expectSameReading(log, tmp);
}

// Mutates valid logs byte by byte, so that the fast reader meets every way a line can be
// damaged; each damaged log must read exactly as the strict decoder reads it.
TEST(LogReader, AgreesWithTheStrictDecoderOnDamagedLogs) {
  // The first seed has escapes, unknown values of each kind, a tool call and its result. The
  // second has parts content, CRLF, a blank line, a surrogate pair escape and raw multi-byte
  // UTF-8.
  const std::vector<std::string> seeds = {
      "{\"role\":\"user\",\"content\":\"a \\u003c\\u0026 "
      "\\\"b\\\"\",\"x\":[1,2.5e3,true,null,{}]}\n"
      "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"c\",\"name\":\"ls\",\"arguments\":\"{}\"}]"
      "}\n"
      "{\"role\":\"tool\",\"content\":\"out\",\"tool_call_id\":\"c\",\"name\":\"ls\"}\n",
      "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"t\"}]}\r\n\n"
      "{\"role\":\"user\",\"content\":\"\\ud83d\\ude00 \xC3\xA9\"}\n",
  };
  // The fixed seed gives the same 1500 mutations on every run, so a failure reproduces, and the
  // trace prints the damaged log.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 1500; ++i) {
    // i % seeds.size() alternates between the two seeds.
    std::string log = testsupport::Mutate(seeds[static_cast<size_t>(i) % seeds.size()], rng);
    SCOPED_TRACE(::testing::PrintToString(log));
    auto strict = strictDecode(log);
    auto fast = DecodeLog(log);
    // ASSERT stops at the first disagreement, so one failing log is reported instead of many.
    ASSERT_EQ(fast.has_value(), strict.has_value());
    if (fast) {
      ASSERT_TRUE(*fast == *strict);
    } else {
      ASSERT_EQ(fast.error().message(), strict.error().message());
    }
    // The user texts must also agree, which shows both readers stop at the same point in a damaged
    // log.
    ASSERT_EQ(fastUserTexts(log), strictUserTexts(log));
  }
}

// More logs than reading threads, many sharing a time: the listings read them in parallel
// and still give each its own count, in exactly the order of the sort.
TEST(LogReader, ListingsOfManyLogsKeepTheirOrder) {
  testing::TempTree tmp;
  const std::string dir = tmp.mkdir("s");
  struct Want {
    std::string path;
    int64_t mtime;
    int64_t turns;
  };
  std::vector<Want> logs;
  // There are 40 logs, each with 1 + i % 5 user lines and then an assistant line. The names are
  // log<i%7>-<i>, so sorting by name does not follow creation order.
  for (int i = 0; i < 40; ++i) {
    std::string log;
    int64_t turns = 1 + i % 5;
    for (int u = 0; u < turns; ++u)
      log += "{\"role\":\"user\",\"content\":\"m" + std::to_string(i) + "\"}\n";
    log += "{\"role\":\"assistant\",\"content\":\"a\"}\n";
    std::string path =
        tmp.write("s/log" + std::to_string(i % 7) + "-" + std::to_string(i) + ".jsonl", log);
    // i % 6 gives six times 100 seconds apart, so six or seven logs share each time and ties must
    // be broken by the second key.
    int64_t mtime = 1'700'000'000 + (i % 6) * 100;  // several logs share each time
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    // Sets both the access and modification times to mtime, with zero nanoseconds.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    logs.push_back({path, mtime, turns});
  }
  // This log has no user message and is left out of both listings, so the expected sizes count
  // only the 40 logs.
  tmp.write("s/skip.jsonl", "{\"role\":\"assistant\"}\n");  // no user message

  auto sessions = ListSessions(dir);
  ASSERT_TRUE(sessions) << sessions.error().message();
  std::vector<Want> newest = logs;
  std::sort(newest.begin(), newest.end(), [](const Want& a, const Want& b) {
    // Sessions are listed newest first, and ties go by path in ascending order.
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.path < b.path;
  });
  ASSERT_EQ(sessions->size(), newest.size());
  for (size_t i = 0; i < newest.size(); ++i) {
    EXPECT_EQ((*sessions)[i].Path, newest[i].path) << i;
    EXPECT_EQ((*sessions)[i].Turns, newest[i].turns) << i;
  }

  auto branches = ListBranches(dir);
  ASSERT_TRUE(branches) << branches.error().message();
  std::vector<Want> oldest = logs;
  std::sort(oldest.begin(), oldest.end(), [&](const Want& a, const Want& b) {
    // Branches are listed oldest first, and ties go by the BranchID of each path.
    return a.mtime != b.mtime ? a.mtime < b.mtime : BranchID(a.path) < BranchID(b.path);
  });
  ASSERT_EQ(branches->size(), oldest.size());
  for (size_t i = 0; i < oldest.size(); ++i) EXPECT_EQ((*branches)[i].Path, oldest[i].path) << i;
}

// ---- random round trip ----

class Generator {
 public:
  // Every choice is drawn from one seeded Mersenne Twister, so the same seed always yields the
  // same conversations.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // The result is in [0, n); n must be nonzero.
  size_t below(size_t n) { return rng_() % n; }

  // Text with ASCII, escapes, HTML characters, line separators, multi-byte and astral
  // characters and control characters, all valid UTF-8.
  std::string text() {
    static const std::vector<std::string> pieces = {"a",
                                                    "Z",
                                                    " ",
                                                    "\n",
                                                    "\t",
                                                    "\r",
                                                    "\"",
                                                    "\\",
                                                    "/",
                                                    "<",
                                                    ">",
                                                    "&",
                                                    "\xE2\x80\xA8",
                                                    "\xE2\x80\xA9",
                                                    "\xC3\xA9",
                                                    "\xE4\xB8\xAD",
                                                    "\xF0\x9F\x98\x80",
                                                    std::string("\0", 1),
                                                    "\x01",
                                                    "\x1F",
                                                    "\x7F",
                                                    "{",
                                                    "}",
                                                    "[",
                                                    "]",
                                                    ":",
                                                    ",",
                                                    "null",
                                                    "1.5e3",
                                                    "\\u0000"};
    std::string out;
    // Zero to eleven pieces, so empty text is generated too.
    size_t n = below(12);
    for (size_t i = 0; i < n; ++i) out += pieces[below(pieces.size())];
    return out;
  }

  // A generic JSON value in the canonical form a log reads back (sorted keys, Go's
  // numbers), nested a few levels.
  nlohmann::json value(int depth = 0) {
    // Below depth 3 there are six kinds: text, integer, double, bool, array and object. From depth
    // 3 on only the first four are drawn, which bounds the nesting.
    switch (below(depth > 2 ? 4 : 6)) {
      case 0:
        return text();
      case 1:
        // rng_() is an unsigned 32-bit value, and subtracting 2^31 spreads it over the signed
        // 32-bit range: 0 becomes -2147483648.
        return static_cast<int64_t>(rng_()) - (1LL << 31);
      case 2:
        // A signed 32-bit integer divided by 64 has at most six fractional bits, so the result is
        // always exactly representable as a double.
        return static_cast<double>(static_cast<int32_t>(rng_())) / 64.0;
      case 3:
        return below(2) == 0;
      case 4: {
        nlohmann::json a = nlohmann::json::array();
        for (size_t i = below(4); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        nlohmann::json o = nlohmann::json::object();
        // Keys are random text, so a repeated key overwrites the earlier one and the object may
        // have fewer members than were drawn.
        for (size_t i = below(4); i > 0; --i) o[text()] = value(depth + 1);
        return o;
      }
    }
  }

  provider::Content content() {
    // One draw in five gives empty content, one gives parts, one gives a raw JSON array of two
    // values, and the remaining two give plain text.
    switch (below(5)) {
      case 0:
        return {};
      case 1: {
        std::vector<provider::ContentPart> parts;
        // One to three parts, each either text or an image URL; half of the images get detail
        // "high" and the rest an empty detail.
        for (size_t i = 1 + below(3); i > 0; --i) {
          provider::ContentPart p;
          if (below(2) == 0) {
            p.Type = "text";
            p.Text = text();
          } else {
            p.Type = "image_url";
            p.ImageURL =
                provider::ImageURL{"data:image/png;base64," + text(), below(2) ? "high" : ""};
          }
          parts.push_back(std::move(p));
        }
        return parts;
      }
      case 2:
        return provider::RawContent{base::JsonEncode(nlohmann::json::array({value(), value()}))};
      default:
        return text();
    }
  }

  provider::Message message() {
    static const char* roles[] = {"system", "user", "assistant", "tool"};
    provider::Message m;
    m.Role = roles[below(4)];
    m.Content = content();
    // Each optional field has its own odds: reasoning and signature at one in three and one in
    // five, zero to two tool calls, and a tool call ID and a name at one in three each.
    if (below(3) == 0) m.ReasoningContent = text();
    if (below(5) == 0) m.ReasoningSignature = text();
    for (size_t i = below(3); i > 0; --i) {
      m.ToolCalls.push_back({text(), text(), base::JsonEncode(value())});
    }
    if (below(3) == 0) m.ToolCallID = text();
    if (below(3) == 0) m.Name = text();
    return m;
  }

 private:
  std::mt19937 rng_;
};

// A message as it reads back: a parts list comes back as its generic JSON (which renders
// the same), everything else exactly.
void expectReadBack(const provider::Message& saved, const provider::Message& got) {
  // Parts content comes back as Raw JSON, so it is compared by parsed value, rendered string and
  // length. The saved content is then put back so that every other field must match exactly.
  if (saved.Content.Parts()) {
    ASSERT_NE(got.Content.Raw(), nullptr);
    auto gotValue = base::ParseJson(got.Content.Raw()->json);
    auto savedValue = base::ParseJson(provider::MarshalContent(saved.Content));
    ASSERT_TRUE(gotValue && savedValue);
    EXPECT_EQ(*gotValue, *savedValue);
    EXPECT_EQ(provider::ContentString(got.Content), provider::ContentString(saved.Content));
    EXPECT_EQ(provider::ContentLen(got.Content), provider::ContentLen(saved.Content));
    provider::Message rest = got;
    rest.Content = saved.Content;
    EXPECT_TRUE(rest == saved);
  } else {
    EXPECT_TRUE(got == saved) << provider::MarshalMessage(got) << "\nvs\n"
                              << provider::MarshalMessage(saved);
  }
}

TEST(LogReader, RandomConversationsReadBackAsSaved) {
  testing::TempTree tmp;
  // Seed 7 drives 2000 conversations.
  Generator gen(7);
  const std::string path = tmp.path("c.jsonl");
  for (int c = 0; c < 2000; ++c) {
    SCOPED_TRACE(c);
    Session s;
    std::vector<provider::Message> saved;
    // Zero to eleven messages per conversation; the same path is overwritten each round, so every
    // Save also replaces the previous log.
    for (size_t i = gen.below(12); i > 0; --i) {
      saved.push_back(gen.message());
      s.Add(saved.back());
    }
    ASSERT_TRUE(Save(s, path));
    auto loaded = LoadSession(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    auto got = (*loaded)->Snapshot();
    ASSERT_EQ(got.size(), saved.size());
    for (size_t i = 0; i < saved.size(); ++i) expectReadBack(saved[i], got[i]);
    // The strict decoder reads the file the same way.
    std::string bytes = testing::TempTree::read(path);
    // The strict decoder, run over the saved bytes, must give the same messages that LoadSession
    // gave.
    auto strict = strictDecode(bytes);
    ASSERT_TRUE(strict);
    EXPECT_TRUE(*strict == got);
  }
}

}  // namespace
}  // namespace tarnwick::agent
