#include "platform/http.h"

#include <algorithm>

namespace tarnwick::platform {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool IsProtocolError(const base::Error& err) { return base::As<HttpProtocolError>(err) != nullptr; }

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& f) { return equalFold(f.first, name); });
  if (first == fields_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  // Keep the position of the first occurrence so the order of the others is unchanged.
  *first = {std::move(name), std::move(value)};
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const auto& f) { return equalFold(f.first, first->first); });
  fields_.erase(rest, fields_.end());
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalFold(n, name)) return v;
  }
  return {};
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalFold(f.first, name); });
}

}  // namespace tarnwick::platform
