// Error values of the core.
//
// An Error is cheap to copy (one shared pointer) and is "no error" when empty.
// It carries its full visible text, an optional kind for the few conditions
// callers branch on, and its causes: one for a wrapped error, several for a
// joined one. Sentinel errors are plain Error values kept by their owner; Is()
// finds them anywhere in a chain by identity. Owners allocate them once and
// never destroy them: tasks still ending on io threads while the process
// exits may drop the last error that refers to one.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav {

enum class ErrorKind : unsigned char {
  Generic,
  Timeout,   // "i/o timeout" and deadline passes
  Closed,    // use of a closed connection or queue
  NotFound,  // a looked-up name or entry does not exist
  Canceled,  // a context was canceled
  Eof,       // the peer ended the stream
};

class Error {
 public:
  Error() = default;

  // A new error with the given text.
  static Error New(std::string message, ErrorKind kind = ErrorKind::Generic,
                   bool temporary = false);
  // A new error whose text was built by the caller around cause's text ("%w").
  static Error Wrap(Error cause, std::string message);
  // The members joined by line breaks; empty members are skipped. No members
  // (or only empty ones) give no error, a single member is returned as it is.
  static Error Join(std::vector<Error> members);

  explicit operator bool() const noexcept { return rep_ != nullptr; }
  bool ok() const noexcept { return rep_ == nullptr; }

  // The full visible text; "" for no error.
  const std::string& Message() const noexcept;
  // The kind of this error or, when Generic, of the first cause with a kind.
  ErrorKind Kind() const noexcept;
  bool Temporary() const noexcept;
  bool Timeout() const noexcept { return Is(ErrorKind::Timeout); }

  std::span<const Error> Causes() const noexcept;

  // Whether this error or any error in its chain is target (same identity).
  bool Is(const Error& target) const noexcept;
  // Whether this error or any error in its chain has the kind.
  bool Is(ErrorKind kind) const noexcept;

  // Identity comparison, as for sentinels.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::vector<Error> causes;
    ErrorKind kind = ErrorKind::Generic;
    bool temporary = false;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// errorf("unknown type: {}", text): a new error with formatted text.
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// wrapf(cause, "decrypt config error: {}", cause): the text is formatted as
// given (the cause is usually one of the arguments, printed as its text) and
// the cause stays testable with Is().
template <class... Args>
Error wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// Well-known errors shared across the core.
const Error& ErrTimeout();    // "i/o timeout", a time-out and temporary
const Error& ErrClosed();     // "use of closed network connection"
const Error& ErrEof();        // "EOF"
const Error& ErrCanceled();   // "context canceled"
const Error& ErrDeadline();   // "context deadline exceeded", a time-out
// "connection refused": the cause of every system error ECONNREFUSED (its
// own text is the system's).
const Error& ErrConnectionRefused();
// "no support": an adapter does not support the operation.
const Error& ErrNoSupport();
// "no result": what a Result made with neither a value nor an error holds.
const Error& ErrNoResult();

}  // namespace krav

template <>
struct fmt::formatter<krav::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const krav::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(
        e ? std::string_view(e.Message()) : std::string_view("<nil>"), ctx);
  }
};
