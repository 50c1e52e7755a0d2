// Errors of the transcription server: a machine code (sent to clients) and a human message.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zrd {

struct Error {
  std::string code;  // "invalid_request", "invalid_audio", "invalid_model", "busy", "no_model", ...
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string code, std::string message) {
  return std::unexpected(Error{std::move(code), std::move(message)});
}

// Prefixes the message with context while keeping the code.
inline Error with_context(Error e, const std::string& context) {
  e.message = context + ": " + e.message;
  return e;
}

}  // namespace zrd
