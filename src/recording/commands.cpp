// Commands of the recorder: the device list and the start of a recording.
#include "src/core/dispatch.hpp"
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
  table.async("start_record", [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
    DZ_ARG(devices, std::vector<recording::AudioDevice>, "devices");
    DZ_OPT_ARG(recording_name, std::string, "recordingName");
    auto started = recording::start_record(app, devices, std::move(recording_name));
    if (!started) return cmd::text_error(started.error());
    return started->to_json();
  });
}

}  // namespace dz
