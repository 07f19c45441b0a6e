/*
 * Handles WeChat QR login and the saved account files it produces. StartLogin fetches a QR code
 * from the default base. PollLogin asks for that code's status and may move the session to a
 * redirect host; once the code is confirmed, confirm writes the credentials under the bot id and
 * under kDefaultAccount. Login drives PollLogin once a second until a result arrives or the
 * deadline passes. Accounts are stored as <user dir>/weixin/accounts/<id>.json and read back
 * through FieldReader. The list, lookup and token-search helpers all scan that directory in a
 * fixed name order.
 */
#include "bot/weixin/login.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/store_time.h"
#include "config/paths.h"
#include "fileutil/path.h"
#include "fileutil/read.h"
#include "fileutil/replace.h"
#include "fileutil/write.h"

namespace tarnwick::bot::weixin {

using base::Error;
using base::Fail;
using base::NewError;

namespace {

constexpr size_t kMaxAccountFile = 1u << 20;

Error noUserDir() { return NewError("tarnwick user config dir is unavailable"); }

}  // namespace

std::string weixinAccountDir(std::string_view userDir) {
  return std::string(userDir) + "/weixin/accounts";
}

std::string accountDir() {
  std::string user = config::MemoryUserDir();
  // With no user config dir this returns "". Every caller treats an empty path as the noUserDir
  // failure.
  return user.empty() ? std::string() : weixinAccountDir(user);
}

// Rejects ".", "..", '/', '\\' and NUL, so the id names one file inside the account directory.
bool singlePathElement(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::string savedAccountPath(std::string_view accountID) {
  std::string dir = accountDir();
  if (dir.empty() || !singlePathElement(accountID)) return "";
  return dir + "/" + std::string(accountID) + ".json";
}

// The JSON is written by hand with fixed key order and two-space indent. Every value goes through
// JsonQuote, so all four fields are stored as strings.
std::string encodeAccount(const savedAccount& a) {
  return "{\n  \"token\": " + base::JsonQuote(a.Token) + ",\n  \"base_url\": " +
         base::JsonQuote(a.BaseURL) + ",\n  \"user_id\": " + base::JsonQuote(a.UserID) +
         ",\n  \"saved_at\": " + base::JsonQuote(a.SavedAt) + "\n}";
}

std::expected<savedAccount, Error> loadSavedAccount(std::string_view accountID) {
  std::string path = savedAccountPath(accountID);
  if (path.empty()) return Fail(noUserDir());
  auto content = fileutil::ReadRegularFile(path, kMaxAccountFile);
  if (!content) return Fail(content.error());
  // Truncated means the file is larger than kMaxAccountFile. That case fails rather than decoding
  // a partial object.
  if (content->Truncated) {
    return Fail(NewError(fmt::format("read {}: file exceeds {} bytes", path, kMaxAccountFile)));
  }
  auto v = parseObject(content->Text, "weixin account");
  if (!v) return Fail(v.error());
  FieldReader r(*v, "weixin account");
  savedAccount a{r.Str("token"), r.Str("base_url"), r.Str("user_id"), r.Str("saved_at")};
  // A field of the wrong type, such as a numeric token, fails the whole load through FieldReader's
  // kept error.
  if (r.Err()) return Fail(r.Err());
  return a;
}

namespace {

// The account ids of the directory in name order: names ending in ".json" that are no
// context-token files and no directories.
std::expected<std::vector<std::string>, Error> listAccountIDs() {
  std::string dir = accountDir();
  if (dir.empty()) return Fail(noUserDir());
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(fileutil::PathError("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Context-token files share the directory and the .json suffix, so they are skipped by name.
    if (!name.ends_with(".json") || name.find("context-tokens") != std::string::npos) continue;
    struct stat st {};
    // lstat does not follow links, so only a real directory is skipped. An entry that cannot be
    // stat'ed is skipped too.
    if (::lstat((dir + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(name.substr(0, name.size() - 5));
  }
  ::closedir(d);
  // Compares the full file names. "a-b" sorts before "a" because '-' is lower than '.' in
  // "a-b.json" versus "a.json".
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return a + ".json" < b + ".json"; });
  return names;
}

}  // namespace

std::expected<savedAccount, Error> loadAnySavedAccount() {
  auto ids = listAccountIDs();
  if (!ids) return Fail(ids.error());
  // Unreadable accounts and accounts with an empty token are passed over. The first usable one in
  // name order wins.
  for (const std::string& id : *ids) {
    auto a = loadSavedAccount(id);
    if (a && !a->Token.empty()) return a;
  }
  return Fail(NewError("no saved weixin account"));
}

std::vector<std::string> accountsWithToken(std::string_view token) {
  std::vector<std::string> out;
  auto ids = listAccountIDs();
  // An empty token or a directory that cannot be listed gives an empty list, not an error.
  if (!ids || token.empty()) return out;
  for (const std::string& id : *ids) {
    auto a = loadSavedAccount(id);
    if (a && a->Token == token) out.push_back(id);
  }
  return out;
}

bool HasSavedAccount(std::string_view accountID) {
  auto hasToken = [](const std::expected<savedAccount, Error>& a) { return a && !a->Token.empty(); };
  // A named id is checked alone. Without one, the default account is tried first and then any
  // account with a token.
  if (!accountID.empty()) return hasToken(loadSavedAccount(accountID));
  return hasToken(loadSavedAccount(kDefaultAccount)) || hasToken(loadAnySavedAccount());
}

base::Status saveAccount(std::string_view accountID, const savedAccount& a) {
  std::string path = savedAccountPath(accountID);
  if (path.empty()) return Fail(noUserDir());
  // The directory is created with 0700 and the file written with 0600, since the file holds the
  // bot token.
  if (auto st = fileutil::MkdirAll(accountDir(), 0700); !st) return st;
  return fileutil::WriteRegularFileMode(path, encodeAccount(a), 0600);
}

std::expected<LoginSession, Error> StartLogin(const base::Context& ctx, const Options& given) {
  Options opts = resolveOptions(given, ctx);
  auto resp = ilinkGET(ctx, *opts.http, opts.defaultBase, "/ilink/bot/get_bot_qrcode?bot_type=3");
  if (!resp) return Fail(base::Wrap("fetch qr code", resp.error()));
  std::string qr = fieldText(*resp, "qrcode");
  if (missing(qr)) return Fail(NewError("weixin qr response missing qrcode"));
  std::string link = fieldText(*resp, "qrcode_img_content");
  // Only "<nil>" is cleared here. An empty link stays empty, and Login then shows the raw QR code
  // instead.
  if (link == "<nil>") link.clear();
  return LoginSession{qr, qr, link, opts.defaultBase, opts.clock->Now()};
}

namespace {

PollOutcome confirm(const nlohmann::json& resp, const Options& opts, std::string status) {
  std::string botID = fieldText(resp, "ilink_bot_id");
  std::string token = fieldText(resp, "bot_token");
  std::string userID = fieldText(resp, "ilink_user_id");
  std::string baseURL = fieldText(resp, "baseurl");
  if (missing(userID)) userID.clear();
  if (missing(baseURL)) baseURL = opts.defaultBase;
  if (missing(botID) || missing(token)) {
    return {std::nullopt, status, NewError("weixin qr confirmed but credential payload is incomplete")};
  }
  // Nanoseconds are zeroed, so saved_at is recorded to whole seconds.
  base::StoreTime now = base::NowUTC();
  now.nsec = 0;
  savedAccount a{token, baseURL, userID, base::FormatRFC3339Nano(now)};
  // The same credentials are written twice. The first failed write ends the loop and returns its
  // error alongside the status.
  for (std::string_view id : {std::string_view(botID), kDefaultAccount}) {
    if (auto st = saveAccount(id, a); !st) return {std::nullopt, status, st.error()};
  }
  return {LoginResult{botID, token, baseURL, userID}, status, {}};
}

}  // namespace

PollOutcome PollLogin(const base::Context& ctx, LoginSession* session, const Options& given) {
  if (!session || session->QRCode.empty()) return {std::nullopt, "", NewError("weixin login session is missing")};
  Options opts = resolveOptions(given, ctx);
  std::string base = session->BaseURL.empty() ? opts.defaultBase : session->BaseURL;
  auto resp = ilinkGET(ctx, *opts.http, base, "/ilink/bot/get_qrcode_status?qrcode=" + session->QRCode);
  if (!resp) return {std::nullopt, "", resp.error()};
  std::string status = fieldText(*resp, "status");
  if (status == "expired") return {std::nullopt, status, NewError("weixin qr code expired; rerun login")};
  // The session is updated in place, so the next PollLogin asks the redirect host instead of the
  // default base.
  if (status == "scaned_but_redirect") {
    std::string host = fieldText(*resp, "redirect_host");
    if (!missing(host)) session->BaseURL = "https://" + host;
  }
  if (status == "confirmed") return confirm(*resp, opts, status);
  // Statuses such as "wait" or "scaned" return neither a result nor an error, and the caller keeps
  // polling.
  return {std::nullopt, status, {}};
}

namespace {

void report(std::ostream* out, const PollOutcome& o) {
  if (!out) return;
  if (o.Err) {
    *out << "二维码状态查询失败: " << o.Err.message() << "\n";
  } else if (o.Status == "wait" || missing(o.Status)) {
    *out << ".";
  } else if (o.Status == "scaned") {
    *out << "\n已扫码，请在微信里确认...\n";
  } else {
    *out << "\n二维码状态: " << o.Status << "\n";
  }
  out->flush();
}

}  // namespace

std::expected<LoginResult, Error> Login(const base::Context& ctx, std::ostream* out,
                                        base::TimeSource::Duration timeout, const Options& given) {
  Options opts = resolveOptions(given, ctx);
  auto session = StartLogin(ctx, opts);
  if (!session) return Fail(session.error());
  if (out) {
    *out << "请使用微信扫描以下二维码链接：\n"
         << (session->QRCodeURL.empty() ? session->QRCode : session->QRCodeURL) << "\n";
    out->flush();
  }
  // A zero or negative timeout means 480 seconds.
  if (timeout <= base::TimeSource::Duration::zero()) timeout = std::chrono::seconds(480);
  auto deadline = opts.clock->Now() + timeout;
  while (opts.clock->Now() < deadline) {
    // The sleep comes before each poll, so the first status request is made one second after the
    // QR code is shown. A failed sleep, such as one on a cancelled context, ends the login.
    if (auto st = opts.clock->SleepUntil(ctx, opts.clock->Now() + std::chrono::seconds(1)); !st) {
      return Fail(st.error());
    }
    PollOutcome o = PollLogin(ctx, &*session, opts);
    if (o.Result) return std::move(*o.Result);
    // An outcome with an error but no result, including an expired code, is only reported. Polling
    // continues until the deadline.
    report(out, o);
  }
  return Fail(NewError("weixin login timed out"));
}

}  // namespace tarnwick::bot::weixin
