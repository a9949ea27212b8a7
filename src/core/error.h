// Errors travel as values. An Error is a cheap, immutable handle; a default-constructed Error means
// "no error". A wrapping error keeps its cause so callers can look through it (for a cancellation, say).
#pragma once

#include <memory>
#include <string>

namespace torvak {

enum class ErrorKind {
  Generic,
  Canceled,          // the operation's context was cancelled
  DeadlineExceeded,  // the operation's context ran out of time
  Timeout,           // a client or socket time limit ended the operation
  TlsVerify,         // the peer's certificate was refused (chain or name)
  Unreachable,       // no connection came about: refused, or the name did not resolve
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  static Error make(std::string text, ErrorKind kind = ErrorKind::Generic);
  // "prefix: <cause text>", keeping the cause reachable.
  static Error wrap(const std::string& prefix, const Error& cause);
  // A wrapper whose own text is given whole; the cause stays reachable.
  static Error wrapText(std::string text, const Error& cause);
  static Error canceled();
  static Error deadlineExceeded();

  explicit operator bool() const { return d_ != nullptr; }
  const std::string& text() const;
  ErrorKind kind() const;
  Error cause() const;
  // True when this error or any error it wraps is of the kind.
  bool is(ErrorKind k) const;

 private:
  struct Data {
    std::string text;
    ErrorKind kind;
    std::shared_ptr<const Data> cause;
  };
  explicit Error(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

// What an operation that can fail gives back: its value, or the error that says why there is none
// (the value is then default-constructed). Read it as `auto [value, err] = operation();`. Neither may be
// dropped unread: the compiler refuses a call whose error nobody looks at.
template <class T>
struct [[nodiscard]] Expected {
  T value{};
  Error err;
};

}  // namespace torvak
