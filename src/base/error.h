// Error values: a message, optional wrapped causes and a kind, tested through the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base {

/// Broad classes of failure that callers test for through the chain of wrapped errors.
enum class ErrorKind {
  kGeneric,
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
  kEOF,               // end of input
  kUnexpectedEOF,     // input ended in the middle of a record
  kClosed,            // use of a closed connection or body
  kConnReset,         // the peer reset the connection
  kConnAborted,       // the connection was aborted locally
  kNetwork,           // any other network-layer failure (resolve, connect, TLS, timeout)
  kNotExist,          // a file or entry does not exist
  kExist,             // a file or entry exists already
  kPermission,        // access denied
};

class Error;

/// The payload of an error. Typed errors (APIError, AuthError ...) derive from it so
/// that As<T> can find them anywhere in a chain. Payloads are immutable once built.
class ErrorData {
 public:
  virtual ~ErrorData() = default;
  virtual std::string message() const = 0;
  virtual ErrorKind kind() const { return ErrorKind::kGeneric; }
  /// Wrapped causes: one for a wrap, several for a join, none for a leaf.
  virtual std::vector<Error> causes() const;
};

/// A shared, immutable error value. An empty Error means "no error" (Go's nil), which
/// lets records such as events carry an optional failure; functions that can fail
/// return std::expected<T, Error> and never put an empty Error into the unexpected side.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorData> data) : data_(std::move(data)) {}

  explicit operator bool() const { return data_ != nullptr; }
  std::string message() const { return data_ ? data_->message() : std::string(); }
  ErrorKind kind() const { return data_ ? data_->kind() : ErrorKind::kGeneric; }
  std::vector<Error> causes() const;
  const ErrorData* data() const { return data_.get(); }
  const std::shared_ptr<const ErrorData>& shared() const { return data_; }

  bool operator==(const Error& other) const { return data_ == other.data_; }

 private:
  std::shared_ptr<const ErrorData> data_;
};

/// A leaf error with a fixed message.
Error NewError(std::string message, ErrorKind kind = ErrorKind::kGeneric);

/// "prefix: cause" keeping cause in the chain (Go's fmt.Errorf("prefix: %w", cause)).
Error Wrap(std::string_view prefix, const Error& cause);

/// An error with a complete message of the caller's making that keeps cause in the chain,
/// for formats where the cause's text is not simply appended.
Error WithCause(std::string message, const Error& cause, ErrorKind kind = ErrorKind::kGeneric);

/// Joins several errors; empty ones are skipped, the message is each message on its own
/// line. Returns an empty Error when nothing is left.
Error Join(const std::vector<Error>& errors);

/// True when err or any error in its chain has the given kind.
bool Is(const Error& err, ErrorKind kind);

/// True when err or any error in its chain is target itself (identity of sentinels).
bool Is(const Error& err, const Error& target);

/// The first error in the chain (depth first, in order) whose payload is a T.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.data())) return p;
  for (const Error& c : err.causes()) {
    if (auto* p = As<T>(c)) return p;
  }
  return nullptr;
}

/// Builds an Error whose payload is a T constructed from args (for typed errors).
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

/// The sentinels of cancellation, shared by every context.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrEOF();               // "EOF"
const Error& ErrUnexpectedEOF();     // "unexpected EOF"

/// The result of an operation that returns nothing but may fail.
using Status = std::expected<void, Error>;

/// Shorthand for returning a failure from a function returning std::expected.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace tarnwick::base
