/*
 * Moves a CommandError's two texts into a JSON object under `code` and `message`, and writes other
 * errors to the log.
 */
#include "src/core/error.hpp"

#include "platform/log.hpp"

namespace dz {

nlohmann::json command_error_to_value(CommandError error) {
  return nlohmann::json{{"code", std::move(error.code)}, {"message", std::move(error.message)}};
}

void log_error(const Error& error) { DZ_ERROR("dividavido_zavozaduzo::error", "Error: {}", error.message()); }

}  // namespace dz
