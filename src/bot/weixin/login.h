// WeChat saved accounts and the QR login: the account files in the user directory, the
// two login requests and the login loop the `bot weixin-login` command runs.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "bot/weixin/ilink.h"

namespace tarnwick::bot::weixin {

/// The account every confirmed login also writes, and the adapter's account by default.
inline constexpr std::string_view kDefaultAccount = "default";

/// One account file: token, base_url, user_id, saved_at.
struct savedAccount {
  std::string Token;
  std::string BaseURL;
  std::string UserID;
  std::string SavedAt;
};

/// <userDir>/weixin/accounts
std::string weixinAccountDir(std::string_view userDir);
/// The user directory's account directory, or empty when the user directory is unknown.
std::string accountDir();
/// An account id names a file only when it is one path element: not empty, not "." or
/// "..", without "/" or "\".
bool singlePathElement(std::string_view id);
/// <account dir>/<id>.json, or empty (no user directory, or not a single path element).
std::string savedAccountPath(std::string_view accountID);

/// The account file's bytes: two-space indentation, fields in order, no final line end.
std::string encodeAccount(const savedAccount& a);

std::expected<savedAccount, base::Error> loadSavedAccount(std::string_view accountID);
/// The first account in name order that loads and has a token (context-token files,
/// directories and other names skipped); "no saved weixin account" when none does.
std::expected<savedAccount, base::Error> loadAnySavedAccount();
/// The names (ids) of the account files whose token is token, in name order.
std::vector<std::string> accountsWithToken(std::string_view token);
/// Whether the account (or, for an empty id, "default" or else any account) has a token.
bool HasSavedAccount(std::string_view accountID);
/// Writes the account file with mode 0600 into the account directory (made 0700).
base::Status saveAccount(std::string_view accountID, const savedAccount& a);

/// One QR login attempt.
struct LoginSession {
  std::string SessionKey;
  std::string QRCode;
  std::string QRCodeURL;
  /// Where status queries go; moves on a "scaned_but_redirect".
  std::string BaseURL;
  base::TimeSource::TimePoint StartedAt;
};

/// The credentials of a confirmed login, as saved.
struct LoginResult {
  std::string AccountID;
  std::string Token;
  std::string BaseURL;
  std::string UserID;
};

/// What one status query gave: a result only for "confirmed"; the status text; an error.
struct PollOutcome {
  std::optional<LoginResult> Result;
  std::string Status;
  base::Error Err;
};

/// Fetches a login QR code from the default base (never a configured one).
std::expected<LoginSession, base::Error> StartLogin(const base::Context& ctx, const Options& opts = {});
/// Queries the attempt's status once; saves the account on "confirmed".
PollOutcome PollLogin(const base::Context& ctx, LoginSession* session, const Options& opts = {});
/// The login loop: prints the link to out (when given), polls once a second on the clock
/// until confirmed, the time-out (480 s when not positive) or the end of ctx.
std::expected<LoginResult, base::Error> Login(const base::Context& ctx, std::ostream* out,
                                              base::TimeSource::Duration timeout,
                                              const Options& opts = {});

}  // namespace tarnwick::bot::weixin
