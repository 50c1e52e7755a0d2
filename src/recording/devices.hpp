// Audio devices as the front end sees them: listing, stable ids, and resolving a requested
// device back to an endpoint (falling back to the default of its direction).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio.hpp"
#include "shell/app.hpp"

namespace dz::recording {

using shell::Json;

struct AudioDevice {
  bool is_default = false;
  bool is_input = true;
  std::string id;
  std::string name;
  static Result<AudioDevice> from_json(const Json& j);
  Json to_json() const;
  bool operator==(const AudioDevice&) const = default;
};

struct DeviceFallback {
  std::string requested;
  std::string used;
  bool is_input = true;
  Json to_json() const;
};

using AudioEndpoint = audio::Endpoint;

// "Unknown device" when the description cannot be read.
std::string device_display_name(const AudioEndpoint& endpoint);
std::vector<std::string> default_device_ids(const AudioEndpoint* capture, const AudioEndpoint* render);
std::vector<std::string> assign_device_ids(const std::vector<AudioEndpoint>& endpoints);

// The device list over one look at the server.
std::vector<AudioDevice> list_audio_devices(const audio::Snapshot& snap);
Result<std::vector<AudioDevice>> get_audio_devices();

struct ResolvedDevice {
  AudioEndpoint endpoint;
  std::optional<DeviceFallback> fallback;
};
Result<ResolvedDevice> resolve_audio_device(const AudioDevice& requested, const audio::Snapshot& snap);
Result<ResolvedDevice> resolve_audio_device(const AudioDevice& requested);

}  // namespace dz::recording
