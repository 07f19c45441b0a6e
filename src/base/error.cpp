/*
 * Builds error values on shared, immutable payloads of three shapes: a leaf with a message and
 * kind, a wrap holding one cause, and a join holding several. The Is functions walk causes depth
 * first, in order, by recursion. The sentinels are built once, and matching by identity finds
 * them.
 */
#include "base/error.h"

namespace tarnwick::base {

// A payload that does not override this has no causes, so Is and As stop descending there.
std::vector<Error> ErrorData::causes() const { return {}; }

// An empty Error has no causes.
std::vector<Error> Error::causes() const { return data_ ? data_->causes() : std::vector<Error>{}; }

namespace {

class LeafError final : public ErrorData {
 public:
  LeafError(std::string msg, ErrorKind kind) : msg_(std::move(msg)), kind_(kind) {}
  std::string message() const override { return msg_; }
  ErrorKind kind() const override { return kind_; }

 private:
  std::string msg_;
  ErrorKind kind_;
};

// The message is stored complete, so message() never rebuilds it from the cause. The kind is the
// wrap's own, not the cause's; Is still finds the cause's kind by walking the chain.
class WrapError final : public ErrorData {
 public:
  WrapError(std::string msg, Error cause, ErrorKind kind)
      : msg_(std::move(msg)), cause_(std::move(cause)), kind_(kind) {}
  std::string message() const override { return msg_; }
  ErrorKind kind() const override { return kind_; }
  std::vector<Error> causes() const override { return {cause_}; }

 private:
  std::string msg_;
  Error cause_;
  ErrorKind kind_;
};

// The kind stays kGeneric. Messages "a" and "b" give "a\nb".
class JoinError final : public ErrorData {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].message();
    }
    return out;
  }
  std::vector<Error> causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error NewError(std::string message, ErrorKind kind) {
  return Error(std::make_shared<const LeafError>(std::move(message), kind));
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  return Error(std::make_shared<const WrapError>(std::move(msg), cause, ErrorKind::kGeneric));
}

Error WithCause(std::string message, const Error& cause, ErrorKind kind) {
  return Error(std::make_shared<const WrapError>(std::move(message), cause, kind));
}

// With no non-empty inputs the result is the empty Error, meaning no error. A single kept error is
// still put in a JoinError.
Error Join(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  for (const Error& e : errors) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error(std::make_shared<const JoinError>(std::move(kept)));
}

bool Is(const Error& err, ErrorKind kind) {
  if (!err) return false;
  if (err.kind() == kind) return true;
  for (const Error& c : err.causes()) {
    if (Is(c, kind)) return true;
  }
  return false;
}

// Equality compares payload pointers, so two NewError calls with the same text never match each
// other.
bool Is(const Error& err, const Error& target) {
  if (!err || !target) return false;
  if (err == target) return true;
  for (const Error& c : err.causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

// Sentinels are never destroyed: a thread still reading when the process exits (a detached
// pipe reader) may copy one after static destruction has begun.
const Error& ErrCanceled() {
  static const Error& e = *new Error(NewError("context canceled", ErrorKind::kCanceled));
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error& e =
      *new Error(NewError("context deadline exceeded", ErrorKind::kDeadlineExceeded));
  return e;
}

const Error& ErrEOF() {
  static const Error& e = *new Error(NewError("EOF", ErrorKind::kEOF));
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(NewError("unexpected EOF", ErrorKind::kUnexpectedEOF));
  return e;
}

}  // namespace tarnwick::base
