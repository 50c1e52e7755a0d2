// Failures as values: an outermost message and the chain of causes it wraps.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace dz {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // The display text: the outermost message alone.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // Every message of the chain, outermost first, joined by `sep`.
  std::string chain(std::string_view sep = ": ") const {
    std::string out = message_;
    for (const Error* e = cause(); e != nullptr; e = e->cause()) {
      out.append(sep);
      out.append(e->message());
    }
    return out;
  }

  Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}

// For `.transform_error(with_context("..."))`.
inline auto with_context(std::string outer) {
  return [outer = std::move(outer)](Error e) { return std::move(e).context(outer); };
}

// An operating-system error from errno, for the innermost cause.
Error errno_error(int err);
Error errno_error();

}  // namespace dz
