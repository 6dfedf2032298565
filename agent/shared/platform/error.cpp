/*
 * Builds errors on a shared, reference-counted body and follows their causes; copying a handle
 * keeps its body, which is what lets Is recognise a sentinel after wrapping.
 */
#include "agent/shared/platform/error.hpp"

namespace vembrio::platform {

Error::Error(std::string message) : rep_(std::make_shared<Rep>()) {
  rep_->message = std::move(message);
}

Error::Error(std::string message, Error cause) : rep_(std::make_shared<Rep>()) {
  rep_->message = std::move(message);
  rep_->cause = std::make_shared<const Error>(std::move(cause));
}

bool Error::Is(const Error& target) const {
  // Identity, not text: two sentinels with the same words must stay apart.
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

Error Wrap(std::string_view context, const Error& cause) {
  std::string text;
  // The 2 makes room for the colon and space between context and cause.
  text.reserve(context.size() + 2 + cause.Message().size());
  text.append(context).append(": ").append(cause.Message());
  return Error(std::move(text), cause);
}

}  // namespace vembrio::platform
