/*
 * Builds immutable error records and answers questions about them by walking their causes. New,
 * Wrap and Join each fill a fresh Rep and hand it over as a pointer to const, so copies of an
 * Error share a record that no longer changes. Kind, Temporary and both Is overloads test the
 * record itself, then recurse depth-first through its causes; an empty Error is valid input to
 * them. Each sentinel is created on its first call.
 */
#include "common/error.hpp"

namespace krav {

namespace {
// Message() returns a reference, so the no-error case needs a string that outlives the call.
const std::string kEmpty;
}

Error Error::New(std::string message, ErrorKind kind, bool temporary) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = kind;
  rep->temporary = temporary;
  return Error(std::move(rep));
}

Error Error::Wrap(Error cause, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  // Kind and temporary stay at their defaults here; Kind() and Temporary() find the cause's values
  // by recursion.
  if (cause) rep->causes.push_back(std::move(cause));
  return Error(std::move(rep));
}

Error Error::Join(std::vector<Error> members) {
  std::vector<Error> kept;
  kept.reserve(members.size());
  for (auto& m : members)
    if (m) kept.push_back(std::move(m));
  if (kept.empty()) return {};
  auto rep = std::make_shared<Rep>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) rep->message.push_back('\n');
    rep->message += kept[i].Message();
  }
  // Moved only now, because the loop above still reads the messages.
  rep->causes = std::move(kept);
  return Error(std::move(rep));
}

const std::string& Error::Message() const noexcept { return rep_ ? rep_->message : kEmpty; }

ErrorKind Error::Kind() const noexcept {
  if (!rep_) return ErrorKind::Generic;
  if (rep_->kind != ErrorKind::Generic) return rep_->kind;
  for (const auto& c : rep_->causes) {
    auto k = c.Kind();
    if (k != ErrorKind::Generic) return k;
  }
  return ErrorKind::Generic;
}

bool Error::Temporary() const noexcept {
  if (!rep_) return false;
  if (rep_->temporary) return true;
  for (const auto& c : rep_->causes)
    if (c.Temporary()) return true;
  return false;
}

std::span<const Error> Error::Causes() const noexcept {
  if (!rep_) return {};
  return rep_->causes;
}

bool Error::Is(const Error& target) const noexcept {
  // With an empty side the pointers match only if both are empty.
  if (!rep_ || !target.rep_) return rep_ == target.rep_;
  if (rep_ == target.rep_) return true;
  for (const auto& c : rep_->causes)
    if (c.Is(target)) return true;
  return false;
}

// Unlike Kind(), this looks past the first kind found: a Closed error that has a Timeout cause
// matches both.
bool Error::Is(ErrorKind kind) const noexcept {
  if (!rep_) return false;
  if (rep_->kind == kind) return true;
  for (const auto& c : rep_->causes)
    if (c.Is(kind)) return true;
  return false;
}

const Error& ErrTimeout() {
  static const Error& e = *new Error(Error::New("i/o timeout", ErrorKind::Timeout, true));
  return e;
}
const Error& ErrClosed() {
  static const Error& e = *new Error(Error::New("use of closed network connection", ErrorKind::Closed));
  return e;
}
const Error& ErrEof() {
  static const Error& e = *new Error(Error::New("EOF", ErrorKind::Eof));
  return e;
}
const Error& ErrCanceled() {
  static const Error& e = *new Error(Error::New("context canceled", ErrorKind::Canceled));
  return e;
}
const Error& ErrDeadline() {
  static const Error& e = *new Error(Error::New("context deadline exceeded", ErrorKind::Timeout, true));
  return e;
}
const Error& ErrConnectionRefused() {
  static const Error& e = *new Error(Error::New("connection refused"));
  return e;
}
const Error& ErrNoResult() {
  static const Error& e = *new Error(Error::New("no result"));
  return e;
}
const Error& ErrNoSupport() {
  static const Error& e = *new Error(Error::New("no support"));
  return e;
}

}  // namespace krav
