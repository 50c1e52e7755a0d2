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
  for (const char* kind : {"microphone", "system_audio", "screen_recording"}) {
    const std::string k = kind;
    table.sync("get_" + k + "_permission_status", not_applicable);
    table.async("request_" + k + "_permission", not_applicable);
    table.sync("open_" + k + "_settings", open_nothing);
  }
}

}  // namespace dz::cmd
