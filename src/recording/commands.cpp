// Commands of the recorder: the device list and the start of a recording.
#include "src/core/dispatch.hpp"
#include "src/core/prepared_command.hpp"
#include "src/recording/recorder.hpp"

namespace dz {

using shell::Json;

DZ_COMMANDS(register_audio_commands) {
  table.sync("get_audio_devices", [](cmd::App&, const cmd::Args&, const shell::Invocation&) -> cmd::Reply {
    auto devices = recording::get_audio_devices();
    if (!devices) return cmd::text_error(devices.error());
    Json list = Json::array();
    for (const auto& d : *devices) list.push_back(d.to_json());
    return list;
  });
  // The stop listener is in place before the call returns to the page: a "stop_record" the page
  // sends while the devices open (a quick tap of push-to-talk) ends the recording once it runs.
  cmd::prepared(table, "start_record", [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Work {
    auto devices = args.get<std::vector<recording::AudioDevice>>("devices");
    auto recording_name = args.opt<std::string>("recordingName");
    if (!devices) return [e = devices.error()]() -> cmd::Reply { return cmd::text_error(e); };
    if (!recording_name) return [e = recording_name.error()]() -> cmd::Reply { return cmd::text_error(e); };
    auto active = recording::listen_for_stop(app);
    return [&app, active, devices = std::move(*devices), name = std::move(*recording_name)]() mutable -> cmd::Reply {
      auto started = recording::start_record(app, active, devices, std::move(name));
      if (!started) return cmd::text_error(started.error());
      return started->to_json();
    };
  });
}

}  // namespace dz
