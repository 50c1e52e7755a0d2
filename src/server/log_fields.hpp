// Log events that carry structured fields beside their message.
#pragma once

#include "platform/log.hpp"

// Emits a log event with structured `fields` beside its message. The message and `fields` are
// evaluated only when the level is enabled for the target. A braced list given as `fields` needs
// parentheses around it, since its commas would split the argument.
#define DZ_LOG_FIELDS(lvl, tgt, fields, ...)                                                             \
  do {                                                                                                   \
    if (::dz::log::enabled(lvl, tgt)) {                                                                  \
      ::dz::log::emit(::dz::log::Event{lvl, tgt, __FILE__, __LINE__, fmt::format(__VA_ARGS__), fields}); \
    }                                                                                                    \
  } while (0)
