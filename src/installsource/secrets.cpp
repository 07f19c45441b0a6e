/*
 * Decides whether an MCP server's headers and env would store a credential in clear. Names and
 * values are matched against fixed words, ignoring case. A value passes only when, once its
 * ${NAME} references are cut out, nothing is left but white space and at most one auth scheme
 * word. findLiteralSecret combines the name test with referenceOnly to find the first entry to
 * refuse, and maskValues reuses referenceOnly to decide which values to hide.
 */
#include "installsource/secrets.h"

#include "base/text.h"

namespace tarnwick::installsource {

namespace {

bool containsAny(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (haystack.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool nameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// The length of a ${NAME} reference starting at s[i], or 0 when none starts there. The
// ${NAME:-default} form does not count: its default is a literal value.
size_t referenceAt(std::string_view s, size_t i) {
  // For example, in "Bearer ${API_TOKEN}" at index 7 this returns 12. "${1X}" and "${X:-d}" return
  // 0, because the name must start with a letter or underscore and be followed directly by "}".
  if (s.compare(i, 2, "${") != 0) return 0;
  size_t j = i + 2;
  if (j >= s.size() || !nameStart(s[j])) return 0;
  while (j < s.size() && nameChar(s[j])) ++j;
  if (j >= s.size() || s[j] != '}') return 0;
  return j + 1 - i;
}

std::string withoutReferences(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = referenceAt(s, i)) {
      i += n;
      continue;
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

bool secretBearingHeader(std::string_view name, std::string_view value) {
  std::string n = base::AsciiLower(base::TrimSpace(name));
  if (n == "authorization" || n == "proxy-authorization" || n == "cookie") return true;
  if (containsAny(n, {"token", "key", "secret"})) return true;
  return containsAny(base::AsciiLower(value), {"bearer", "token"});
}

bool secretBearingEnv(std::string_view name) {
  return containsAny(base::AsciiLower(name), {"key", "token", "secret", "password", "credential"});
}

bool referenceOnly(std::string_view value) {
  // Trimming comes after the references are cut. So "Bearer ${T}" leaves "bearer" and passes,
  // while "Bearer ${T} x" leaves "bearer  x" and fails; an empty value also passes.
  std::string rest = base::AsciiLower(base::TrimSpace(withoutReferences(value)));
  return rest.empty() || rest == "bearer" || rest == "basic" || rest == "token";
}

std::optional<LiteralSecret> findLiteralSecret(const std::map<std::string, std::string>& headers,
                                               const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : headers) {
    if (secretBearingHeader(k, v) && !referenceOnly(v)) return LiteralSecret{"header", k};
  }
  for (const auto& [k, v] : env) {
    if (secretBearingEnv(k) && !referenceOnly(v)) return LiteralSecret{"env", k};
  }
  return std::nullopt;
}

std::map<std::string, std::string> maskValues(const std::map<std::string, std::string>& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) out.emplace(k, referenceOnly(v) ? v : "***");
  return out;
}

}  // namespace tarnwick::installsource
