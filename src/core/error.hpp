// The command boundary's error forms and the logger of failures that have no caller.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/error.hpp"

namespace dz {

// The machine-readable failure of the transcription and handoff commands.
struct CommandError {
  std::string code;
  std::string message;
};

nlohmann::json command_error_to_value(CommandError error);

// Logs "Error: {}" at error level under dividavido_zavozaduzo::error and drops the error.
void log_error(const Error& error);
template <class T>
void log_error(const Result<T>& outcome) {
  if (!outcome) log_error(outcome.error());
}

}  // namespace dz
