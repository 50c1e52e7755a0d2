// Commands whose first step must be in place before the page's next call or event is handled: the
// step runs on the calling (main) thread, the rest on the worker pool like any asynchronous
// command. The recorder's start and the transcription use it, so that a stop or an abort sent
// right behind the call is not lost.
#pragma once

#include <functional>
#include <string>

#include "src/core/dispatch.hpp"

namespace dz::cmd {

// The part of a prepared command that runs on the worker pool; it answers the call.
using Work = std::function<Reply()>;
using Prepare = std::function<Work(App&, const Args&, const shell::Invocation&)>;

// Registers `name` in `table` (as an asynchronous command) with `prepare` as its first step.
void prepared(CommandTable& table, const std::string& name, Prepare prepare);

}  // namespace dz::cmd
