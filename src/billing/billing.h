// The account balance of a provider's balance endpoint, and its one-line display.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"

namespace tarnwick::billing {

/// The balance in one currency; amounts are decimal texts copied as received.
struct Info {
  std::string Currency;
  std::string TotalBalance;
  std::string GrantedBalance;
  std::string ToppedUpBalance;
};

struct Balance {
  bool Available = false;
  std::vector<Info> Infos;  ///< in the reply's order
};

/// Asks the balance endpoint at url with apiKey as bearer token. An empty url (after
/// trimming) means the provider has no endpoint: no balance and no error. Without a
/// client a shared one is used, with the proxy variables and a 12-second limit.
std::expected<std::optional<Balance>, base::Error> FetchWithClient(
    const base::Context& ctx, std::shared_ptr<platform::HttpClient> client, std::string_view url,
    std::string_view apiKey);

/// "¥12.50", "$3.00", "EUR 4.20"; empty without a balance or entries. The CNY entry is
/// preferred, else the first.
std::string Display(const std::optional<Balance>& balance);

}  // namespace tarnwick::billing
