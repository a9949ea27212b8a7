/*
 * Builds errors as immutable shared nodes linked to their causes, so copying a handle or wrapping
 * it shares the chain instead of duplicating it.
 */
#include "core/error.h"

namespace torvak {

Error Error::make(std::string text, ErrorKind kind) {
  return Error(std::make_shared<const Data>(Data{std::move(text), kind, nullptr}));
}

Error Error::wrap(const std::string& prefix, const Error& cause) {
  return wrapText(prefix + ": " + cause.text(), cause);
}

Error Error::wrapText(std::string text, const Error& cause) {
  // The wrapper is Generic whatever it wraps, so kind() no longer shows a cancellation underneath;
  // is() does. Wrapping "no error" still gives an error, one without a cause.
  return Error(std::make_shared<const Data>(Data{std::move(text), ErrorKind::Generic, cause.d_}));
}

Error Error::canceled() {
  return make("context canceled", ErrorKind::Canceled);
}

Error Error::deadlineExceeded() {
  return make("context deadline exceeded", ErrorKind::DeadlineExceeded);
}

const std::string& Error::text() const {
  static const std::string none;
  return d_ ? d_->text : none;
}

ErrorKind Error::kind() const {
  return d_ ? d_->kind : ErrorKind::Generic;
}

Error Error::cause() const {
  return d_ ? Error(d_->cause) : Error();
}

bool Error::is(ErrorKind k) const {
  // Walks from the outermost error inwards, so a cancellation wrapped twice is found at the third
  // node.
  for (const Data* p = d_.get(); p != nullptr; p = p->cause.get())
    if (p->kind == k) return true;
  return false;
}

}  // namespace torvak
