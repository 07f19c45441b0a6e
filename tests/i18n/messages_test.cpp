#include "i18n/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"

namespace tarnwick::i18n {
namespace {

// The verbs of a format in order, "%%" included, so that a translation that drops,
// adds or reorders a placeholder shows up.
std::vector<std::string> verbs(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i)) {
    out.emplace_back(text.substr(i, 2));
    i += 2;
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(Messages, TableNamesEveryFieldOnce) {
  const auto fields = MessageFields();
  ASSERT_EQ(fields.size(), 313u);
  std::set<std::string_view> names;
  std::set<const std::string_view*> members;  // where each field sits in one edition
  for (const MessageField& f : fields) {
    EXPECT_TRUE(names.insert(f.name).second) << "duplicate name " << f.name;
    EXPECT_TRUE(members.insert(&(English().*f.member)).second) << "duplicate member " << f.name;
  }
  EXPECT_EQ(fields.front().name, "Subtitle");
  EXPECT_EQ(fields.back().name, "UsageBody");
}

TEST(Messages, EveryFieldIsFilledInBothEditions) {
  for (const MessageField& f : MessageFields()) {
    EXPECT_FALSE((English().*f.member).empty()) << f.name;
    EXPECT_FALSE((Chinese().*f.member).empty()) << f.name;
    EXPECT_TRUE(base::ValidUTF8(English().*f.member)) << f.name;
    EXPECT_TRUE(base::ValidUTF8(Chinese().*f.member)) << f.name;
  }
}

TEST(Messages, ChineseKeepsThePlaceholdersInOrder) {
  for (const MessageField& f : MessageFields()) {
    EXPECT_EQ(verbs(Chinese().*f.member), verbs(English().*f.member)) << f.name;
  }
}

// Language names are shown in their own language, so a user finds theirs whichever
// language is active; every other text is translated.
TEST(Messages, OnlyLanguageNamesAreTheSameInBothEditions) {
  const std::set<std::string_view> same = {"ArgLanguageEn", "ArgLanguageZh"};
  for (const MessageField& f : MessageFields()) {
    if (same.contains(f.name)) {
      EXPECT_EQ(Chinese().*f.member, English().*f.member) << f.name;
    } else {
      EXPECT_NE(Chinese().*f.member, English().*f.member) << f.name;
    }
  }
}

TEST(Messages, GivenChineseTextsAreExact) {
  const std::map<std::string_view, std::string_view Messages::*> byName = [] {
    std::map<std::string_view, std::string_view Messages::*> m;
    for (const MessageField& f : MessageFields()) m.emplace(f.name, f.member);
    return m;
  }();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Subtitle", "配置与插件驱动的 coding agent"},
      {"TurnCancelled", "已取消 — 回到提示符"},
      {"ChatThinking", "思考中…"},
      {"ChatThoughtForFmt", "思考了 %d 秒"},
      {"ChatStatusIdle", "就绪"},
      {"ToolApprovalChoices",
       "1. 本次允许\n2. 本会话允许 %s\n3. 总是允许 %s（保存到配置）\n4. 拒绝\n选择 [1/2/3/4]（兼容 "
       "y/a/p/n）"},
      {"LanguageHeader", "语言："},
      {"SlashUnknown", "未知命令"},
      {"ArgLanguageEn", "English"},
      {"ArgLanguageZh", "中文"},
      {"ErrorPrefix", "错误："},
      {"ProviderErrAuth",
       "认证失败 (HTTP 401)：API key 缺失、错误或已过期。请检查 .env 中的密钥，或运行 `tarnwick "
       "setup`。"},
      {"SelectOneHint", "(↑/↓ · Enter · q 取消；/ 搜索)"},
  };
  for (const auto& [name, text] : cases) {
    ASSERT_TRUE(byName.contains(name)) << name;
    EXPECT_EQ(Chinese().*byName.at(name), text) << name;
  }
}

// Line breaks and inner quotes survive as characters, not as escape text.
TEST(Messages, EnglishEscapesAreCharacters) {
  EXPECT_EQ(English().ToolApprovalPromptFmt, "Permission required\n\nWill call tool %s%s.\n%s\n%s");
  EXPECT_EQ(English().MemoryNone,
            "memory: none — add with \"/remember <note>\" or create tarnwick.md in the project "
            "root");
  EXPECT_EQ(lines(English().BashPrefixChoices).size(), 5u);
  EXPECT_EQ(lines(Chinese().BashPrefixChoices).size(), 5u);
}

bool isIdeograph(char32_t r) { return r >= 0x4E00 && r <= 0x9FFF; }

// Chinese sentences take full-width punctuation: an ASCII comma, colon, semicolon,
// question or exclamation mark or full stop right after a Chinese character is a slip.
// Two chat texts are defined with half-width marks and are kept as defined.
TEST(Messages, ChinesePunctuationIsFullWidthAfterChinese) {
  const std::set<std::string_view> definedHalfWidth = {"PlanApprovalPrompt", "ToolApprovalSourceFmt"};
  for (const MessageField& f : MessageFields()) {
    if (definedHalfWidth.contains(f.name)) continue;
    const std::string_view text = Chinese().*f.member;
    char32_t prev = 0;
    for (size_t i = 0; i < text.size();) {
      const base::DecodedRune d = base::DecodeRune(text, i);
      const bool halfWidth =
          d.rune < 0x80 &&
          std::string_view(",:;?!.").find(static_cast<char>(d.rune)) != std::string_view::npos;
      if (isIdeograph(prev) && halfWidth) {
        ADD_FAILURE() << f.name << ": half-width '" << static_cast<char>(d.rune) << "' at byte "
                      << i;
      }
      prev = d.rune;
      i += d.size;
    }
  }
}

TEST(Messages, UsageBodyHasTheSameShapeInBothEditions) {
  for (const Messages* m : {&English(), &Chinese()}) {
    const std::string_view body = m->UsageBody;
    ASSERT_TRUE(body.ends_with("\n"));
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 26);
    EXPECT_TRUE(verbs(body).empty()) << "help text is printed as is";
    EXPECT_TRUE(body.starts_with("tarnwick — "));
  }
  const auto en = lines(English().UsageBody);
  const auto zh = lines(Chinese().UsageBody);
  ASSERT_EQ(en.size(), zh.size());
  // Lines 4 to 14 are the subcommands: the same commands and options in both editions
  // (the part before the first run of three blanks), and a translated description after it.
  const std::vector<std::string_view> commands = {
      "chat", "run", "serve", "acp", "setup", "config", "mcp", "doctor", "bot", "version", "help"};
  for (size_t k = 0; k < commands.size(); ++k) {
    const std::string_view e = en[3 + k], z = zh[3 + k];
    EXPECT_TRUE(e.starts_with("  tarnwick " + std::string(commands[k]))) << e;
    const size_t end = e.find("   ", 2);
    if (end == std::string_view::npos) {
      EXPECT_EQ(z, e);
      continue;
    }
    const size_t desc = e.find_first_not_of(' ', end);
    EXPECT_EQ(z.substr(0, desc), e.substr(0, desc)) << z;
    EXPECT_NE(z.substr(desc), e.substr(desc)) << z;
  }
  // Block titles and blank separators sit on the same lines; examples keep their commands.
  for (size_t i : {1u, 14u, 21u}) {
    EXPECT_TRUE(en[i].empty() && zh[i].empty()) << i;
  }
  EXPECT_EQ(en[2], "Usage:");
  EXPECT_EQ(en[15], "Examples:");
  EXPECT_EQ(en[22], "Configuration:");
  for (size_t i = 16; i < 21; ++i) EXPECT_NE(zh[i].find("tarnwick "), std::string_view::npos);
  EXPECT_EQ(zh[16], en[16]);
  EXPECT_EQ(zh[17], en[17]);
  EXPECT_NE(zh[19].find("--model zelk "), std::string_view::npos);
  EXPECT_TRUE(zh[20].ends_with("| tarnwick run"));
  EXPECT_NE(zh[24].find("KORVATH_API_KEY"), std::string_view::npos);
}

TEST(Messages, ProviderStatusMessage) {
  for (const Messages* m : {&English(), &Chinese()}) {
    const std::pair<int, std::string_view> cases[] = {
        {400, m->ProviderErrBadRequest},
        {401, m->ProviderErrAuth},
        {402, m->ProviderErrInsufficientBalance},
        {403, m->ProviderErrAuth},
        {422, m->ProviderErrUnprocessable},
        {429, m->ProviderErrRateLimited},
        {500, m->ProviderErrServer},
        {503, m->ProviderErrServerBusy},
        {404, ""},
        {502, ""},
        {200, ""},
        {0, ""},
    };
    for (const auto& [status, text] : cases) {
      EXPECT_EQ(m->ProviderStatusMessage(status), text) << status;
    }
  }
}

}  // namespace
}  // namespace tarnwick::i18n
