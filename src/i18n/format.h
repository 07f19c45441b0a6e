// Run-time formatting of catalogue texts with Go's verbs.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::i18n {

/// One argument of Format: a text, a whole number, a truth value, an error, a list of
/// texts or a duration. It refers to the caller's value without copying it, so it lives
/// only for the Format call it is made for.
class FormatArg {
 public:
  enum class Type { kText, kInt, kUint, kBool, kError, kList, kDuration };

  FormatArg(std::string_view v) : type_(Type::kText), text_(v) {}
  FormatArg(const std::string& v) : type_(Type::kText), text_(v) {}
  FormatArg(const char* v) : type_(Type::kText), text_(v ? v : "") {}
  FormatArg(bool v) : type_(Type::kBool), int_(v) {}
  template <std::signed_integral T>
  FormatArg(T v) : type_(Type::kInt), int_(v) {}
  template <std::unsigned_integral T>
  FormatArg(T v) : type_(Type::kUint), uint_(v) {}
  FormatArg(const base::Error& v) : type_(Type::kError), error_(&v) {}
  FormatArg(const std::vector<std::string>& v) : type_(Type::kList), list_(&v) {}
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> v)
      : type_(Type::kDuration),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()) {}
  // Characters and floating-point numbers have Go forms this formatter does not build;
  // refusing them keeps a char or a double from printing as a number or a truth value.
  FormatArg(char) = delete;
  FormatArg(char8_t) = delete;
  FormatArg(char16_t) = delete;
  FormatArg(char32_t) = delete;
  FormatArg(wchar_t) = delete;
  template <std::floating_point T>
  FormatArg(T) = delete;

  Type type() const { return type_; }
  std::string_view text() const { return text_; }
  int64_t integer() const { return int_; }
  uint64_t unsignedInteger() const { return uint_; }
  const base::Error& error() const { return *error_; }
  const std::vector<std::string>& list() const { return *list_; }

 private:
  Type type_;
  std::string_view text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  const base::Error* error_ = nullptr;
  const std::vector<std::string>* list_ = nullptr;
};

/// Go's fmt.Sprintf for the verbs the catalogue uses: %s a text (an error's message, a
/// duration as "2m0s"), %d a whole number, %q a text quoted as Go quotes it, %v any value
/// in its default form (a list as "[a b]"), %% a percent sign. Between '%' and the verb
/// Go's flags ('-' left-justify, '0' zero-pad numbers, '+' and ' ' signs), a width and a
/// precision are read; widths count characters. Faults show in the result the way Go shows them rather than
/// failing: "%!d(string=x)" for a verb that does not fit its value, "%!s(MISSING)" for a
/// missing value, "%!(EXTRA int=1)" for values left over, "%!(NOVERB)" for a final "%".
std::string FormatList(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  return FormatList(format, list);
}

}  // namespace tarnwick::i18n
