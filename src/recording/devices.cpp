// Device listing and resolution for the recorder.
#include "src/recording/devices.hpp"

#include <map>

#include <fmt/ranges.h>

#include "platform/log.hpp"

namespace dz::recording {

namespace {
// Lists the system's audio endpoints as devices for the page and finds the endpoint for a device
// chosen earlier. Both paths work on a snapshot and derive ids with assign_device_ids, so an id
// handed out by the listing can be found again when a recording starts. If the chosen device is
// gone, the default of the same direction is used and the swap is reported as a DeviceFallback.
constexpr const char* kDevicesTarget = "dividavido_zavozaduzo::recording";

// True for an empty string as well, so the caller tests for that separately.
bool all_digits(const std::string& s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
}  // namespace

// Accepts an object with named fields or an array of exactly four values in the order of the keys.
// Types are checked before any value is read, and additional object fields are ignored.
Result<AudioDevice> AudioDevice::from_json(const Json& j) {
  // Pointers into the input, so that both forms share the checks below without copying.
  const Json* fields[4] = {};
  // The order matters: it gives the array positions and the indexes used below, two booleans and
  // then two strings.
  static constexpr const char* keys[4] = {"isDefault", "isInput", "id", "name"};
  if (j.is_array()) {
    if (j.size() != 4)
      return fail(fmt::format("invalid length {}, expected struct AudioDevice with 4 elements", j.size()));
    for (size_t i = 0; i < 4; ++i) fields[i] = &j[i];
  } else if (j.is_object()) {
    for (size_t i = 0; i < 4; ++i) {
      auto it = j.find(keys[i]);
      if (it == j.end()) return fail(fmt::format("missing field `{}`", keys[i]));
      fields[i] = &*it;
    }
  } else {
    return fail("invalid type: expected struct AudioDevice");
  }
  if (!fields[0]->is_boolean() || !fields[1]->is_boolean() || !fields[2]->is_string() || !fields[3]->is_string()) {
    return fail("invalid value: expected struct AudioDevice");
  }
  return AudioDevice{fields[0]->get<bool>(), fields[1]->get<bool>(), fields[2]->get<std::string>(),
                     fields[3]->get<std::string>()};
}

Json AudioDevice::to_json() const {
  Json j = Json::object();
  j["isDefault"] = is_default;
  j["isInput"] = is_input;
  j["id"] = id;
  j["name"] = name;
  return j;
}

Json DeviceFallback::to_json() const {
  Json j = Json::object();
  j["requested"] = requested;
  j["used"] = used;
  j["isInput"] = is_input;
  return j;
}

// Also used to build ids and to match defaults for endpoints without an id, so changing the
// placeholder text changes those too.
std::string device_display_name(const AudioEndpoint& endpoint) {
  return endpoint.description.empty() ? std::string("Unknown device") : endpoint.description;
}

std::vector<std::string> default_device_ids(const AudioEndpoint* capture, const AudioEndpoint* render) {
  std::vector<std::string> out;
  for (const AudioEndpoint* e : {capture, render}) {
    // A missing default or one without an id is left out, so the result has between zero and two
    // entries, capture first.
    if (e && e->id_text) out.push_back(*e->id_text);
  }
  return out;
}

std::vector<std::string> assign_device_ids(const std::vector<AudioEndpoint>& endpoints) {
  std::vector<std::string> out;
  std::map<std::string, unsigned> seen;
  for (const auto& e : endpoints) {
    // An endpoint without an id of its own gets one from its direction and display name, such as
    // "name:in:Desk Mic".
    std::string base =
        e.id_text ? *e.id_text : fmt::format("name:{}:{}", e.is_input ? "in" : "out", device_display_name(e));
    unsigned& n = seen[base];
    // The first holder of a base keeps it plain and later ones are numbered: two inputs called
    // Desk Mic become "name:in:Desk Mic" and "name:in:Desk Mic#1". The numbers follow the order of
    // the endpoints, so they shift if that order changes.
    out.push_back(n == 0 ? base : fmt::format("{}#{}", base, n));
    ++n;
  }
  // Holds one id per endpoint at the same index, which both callers rely on.
  return out;
}

std::vector<AudioDevice> list_audio_devices(const audio::Snapshot& snap) {
  const AudioEndpoint* capture = snap.default_endpoint(true);
  const AudioEndpoint* render = snap.default_endpoint(false);
  auto default_ids = default_device_ids(capture, render);
  std::vector<std::string> default_names;
  for (const AudioEndpoint* e : {capture, render}) {
    if (e) default_names.push_back(device_display_name(*e));
  }
  DZ_DEBUG(kDevicesTarget, "Default devices: [{}] [{}]", fmt::join(default_names, ", "), fmt::join(default_ids, ", "));
  auto ids = assign_device_ids(snap.endpoints);
  std::vector<AudioDevice> out;
  for (size_t i = 0; i < snap.endpoints.size(); ++i) {
    const auto& e = snap.endpoints[i];
    const std::string name = device_display_name(e);
    bool is_default = false;
    // An endpoint with an id is compared by id, since names can repeat. The display name decides
    // only when there is no id.
    for (const auto& d : e.id_text ? default_ids : default_names) {
      if (d == (e.id_text ? *e.id_text : name)) is_default = true;
    }
    out.push_back(AudioDevice{is_default, e.is_input, ids[i], name});
  }
  return out;
}

Result<std::vector<AudioDevice>> get_audio_devices() {
  auto snap = audio::snapshot();
  if (!snap) return std::unexpected(snap.error());
  auto devices = list_audio_devices(*snap);
  // Tested first so that the JSON is built only when it will be logged.
  if (log::enabled(log::Level::Debug, kDevicesTarget)) {
    Json list = Json::array();
    for (const auto& d : devices) list.push_back(d.to_json());
    DZ_DEBUG(kDevicesTarget, "Devices: {}", list.dump());
  }
  return devices;
}

Result<ResolvedDevice> resolve_audio_device(const AudioDevice& requested, const audio::Snapshot& snap) {
  // Tells two cases apart: a request without a usable id simply means the default, while an id
  // that is no longer found means a replacement the caller should hear about.
  bool fallback_due = false;
  // An all-digit id is an index stored by an older version: it names no endpoint today.
  if (!requested.id.empty() && !all_digits(requested.id)) {
    // Computed the same way as for the listing, including the "#1" suffixes, so the strings can be
    // compared directly.
    auto ids = assign_device_ids(snap.endpoints);
    for (size_t i = 0; i < snap.endpoints.size(); ++i) {
      // The direction must match too, so an output is not returned for an input request with the
      // same id.
      if (ids[i] == requested.id && snap.endpoints[i].is_input == requested.is_input) {
        return ResolvedDevice{snap.endpoints[i], std::nullopt};
      }
    }
    fallback_due = true;
  }
  // Only the default of the requested direction is considered; without one the request fails.
  const AudioEndpoint* def = snap.default_endpoint(requested.is_input);
  if (!def) {
    return fail(requested.is_input ? "No default input device is available" : "No default output device is available");
  }
  if (!fallback_due) return ResolvedDevice{*def, std::nullopt};
  const std::string used = device_display_name(*def);
  DZ_WARN(kDevicesTarget, "Device {} ({}) is not connected; recording from the default {} instead", requested.name,
          requested.id, used);
  // Carries the name stored with the request, as the missing device has no endpoint to take it
  // from.
  return ResolvedDevice{*def, DeviceFallback{requested.name, used, requested.is_input}};
}

// Resolves against the devices present at the time of the call, not those present when the list
// was made.
Result<ResolvedDevice> resolve_audio_device(const AudioDevice& requested) {
  auto snap = audio::snapshot();
  if (!snap) return std::unexpected(snap.error());
  return resolve_audio_device(requested, *snap);
}

}  // namespace dz::recording
