// The server logs through platform/log: plain lines on standard error, filtered by DIVIDAVIDO_LOG
// ("level" or "target=level", comma-separated, targets matched by prefix, the longest match wins;
// warnings and errors unless it names a level). Standard output is kept for the ready line and
// command output.
#pragma once

#include <memory>
#include <string_view>

#include "platform/log.hpp"

namespace zrd {

// The filter for a DIVIDAVIDO_LOG value.
dz::log::Filter log_filter(std::string_view directives);
// The server's own lines, on standard error unless `fd` says otherwise.
std::unique_ptr<dz::log::Sink> log_sink(dz::log::Filter filter, int fd = 2);
// Installs the standard error sink with the filter from the environment; called once at start.
void log_init();

}  // namespace zrd
