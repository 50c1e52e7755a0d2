// A recording's start and end, told to the parts of the backend that react to them (the meeting
// prompt stays away while one runs). In-process only: a page cannot fake them.
#pragma once

#include <functional>

#include "shell/app.hpp"

namespace dz::recording {

enum class RecordingEvent { started, ended };
using RecordingListener = std::function<void(RecordingEvent)>;

// Listeners run on the recorder's thread, in the order they were added.
void listen_to_recordings(shell::App& app, RecordingListener listener);
void announce_recording(shell::App& app, RecordingEvent event);

}  // namespace dz::recording
