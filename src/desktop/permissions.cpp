// The microphone, system-audio and screen-recording permission commands. This desktop asks no
// such permission of the user, so every state is "not_applicable" (which the pages treat as
// granted) and there is no settings page to open.
#include "src/core/dispatch.hpp"

namespace dz::cmd {

DZ_COMMANDS(register_permission_commands) {
  const Body not_applicable = [](App&, const Args&, const shell::Invocation&) -> Reply {
    return Json("not_applicable");
  };
  const Body open_nothing = [](App&, const Args&, const shell::Invocation&) -> Reply { return Json(); };
  // Spelt out, so that every name can be found where it is registered.
  for (const char* name : {"get_microphone_permission_status", "get_system_audio_permission_status",
                           "get_screen_recording_permission_status"})
    table.sync(name, not_applicable);
  for (const char* name :
       {"request_microphone_permission", "request_system_audio_permission", "request_screen_recording_permission"})
    table.async(name, not_applicable);
  for (const char* name : {"open_microphone_settings", "open_system_audio_settings", "open_screen_recording_settings"})
    table.sync(name, open_nothing);
}

}  // namespace dz::cmd
