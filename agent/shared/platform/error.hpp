// Errors as values.
//
// An Error is an immutable message with an optional cause. Wrapping keeps the
// cause, so callers can test for a sentinel (Is) or a typed detail (As) through
// any number of wrappers. Result<T> is std::expected<T, Error>; Status is
// Result<void>. Nothing in this code base signals failure by throwing across a
// package boundary.
//
// Error is a cheap, shared, immutable handle: copies may be used from any
// thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include <fmt/format.h>

namespace vembrio::platform {

class Error {
 public:
  // A new error with this message and no cause. Two errors made by separate
  // calls are never Is() each other, even with equal text; keep a sentinel in
  // one place (a function returning a static Error) and compare with Is().
  explicit Error(std::string message);

  // An error whose full text is `message` and whose cause is `cause`. Use this
  // when the cause's text already sits inside `message` (a "%w" in the middle).
  Error(std::string message, Error cause);

  // An error carrying a typed detail that As<T>() finds through wrappers.
  template <class T>
  static Error WithDetail(std::string message, T detail) {
    Error e(std::move(message));
    e.rep_->detail = std::make_shared<const T>(std::move(detail));
    e.rep_->detail_type = std::type_index(typeid(T));
    return e;
  }

  // The same with a cause kept in the chain, so Is() and As() see through it.
  template <class T>
  static Error WithDetail(std::string message, T detail, Error cause) {
    Error e(std::move(message), std::move(cause));
    e.rep_->detail = std::make_shared<const T>(std::move(detail));
    e.rep_->detail_type = std::type_index(typeid(T));
    return e;
  }

  // The whole text, causes included ("failed to x: cause").
  const std::string& Message() const { return rep_->message; }
  const std::string& what() const { return rep_->message; }

  // The wrapped cause, or nullptr.
  const Error* Cause() const { return rep_->cause.get(); }

  // True when this error or any cause in its chain is `target` (identity).
  bool Is(const Error& target) const;

  // The first typed detail of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->rep_->detail && e->rep_->detail_type == std::type_index(typeid(T))) {
        return static_cast<const T*>(e->rep_->detail.get());
      }
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const void> detail;
    std::type_index detail_type = std::type_index(typeid(void));
  };
  std::shared_ptr<Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Ok() for a successful Status.
inline Status Ok() { return {}; }

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// Errorf("queue is full (size: {}, limit: {})", n, limit): a new error, no cause.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wrap("failed to initialize queue", cause) -> "failed to initialize queue: <cause>",
// with `cause` kept in the chain.
Error Wrap(std::string_view context, const Error& cause);

// Wrapf(cause, "failed to open {}", path) -> "failed to open /x: <cause>".
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(fmt::format(format, std::forward<Args>(args)...), cause);
}

}  // namespace vembrio::platform

template <>
struct fmt::formatter<vembrio::platform::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vembrio::platform::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
