// The record of paired phones and the invitation code, kept under "handoff.pairing" in the
// settings file. Every read-modify-write of it runs under one process-wide lock.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "shell/app.hpp"

namespace dz::handoff {

inline constexpr const char* kPairingKey = "handoff.pairing";
inline constexpr std::size_t kMaxDevices = 100;
inline constexpr std::size_t kMaxNameChars = 80;

struct DeviceCredential {
  std::string id;
  std::string name;
  std::string paired_at;
  std::string token_hash;
  bool operator==(const DeviceCredential&) const = default;
};

struct PairingConfig {
  std::string invitation_token;
  std::vector<DeviceCredential> devices;
  bool operator==(const PairingConfig&) const = default;
};

// The public view of a device: no hash.
struct DeviceSummary {
  std::string id;
  std::string name;
  std::string paired_at;
};

DeviceSummary summary_of(const DeviceCredential& device);
nlohmann::json write_device_summary(const DeviceSummary& device);

// Strict: every key required, with its type; any other key is an error.
Result<PairingConfig> read_pairing_config(const nlohmann::json& v);
nlohmann::json write_pairing_config(const PairingConfig& config);

// "handoff" in the folder of the settings file, created on each call.
Result<std::filesystem::path> handoff_data_dir(const shell::App& app);

bool is_hex(std::string_view text, std::size_t length);
std::string random_hex_token();
std::string sha256_hex(std::string_view bytes);
bool constant_time_eq(std::string_view a, std::string_view b);
std::string normalize_device_name(std::string_view text);
bool is_rfc3339(std::string_view text);
// Now in UTC, "+00:00", with 3, 6 or 9 fraction digits as needed.
std::string rfc3339_utc_now();

Result<> validate_pairing_config(const PairingConfig& config);
std::optional<std::string> find_device_by_token(const std::vector<DeviceCredential>& devices, std::string_view token);
std::string rotate_invitation_token(PairingConfig& config);
Result<std::string> read_legacy_pairing_code(const shell::App& app);

// The process-wide lock of the record (every change below holds it).
std::mutex& pairing_store_lock();

// Loads (or creates) the record under the lock, validates it, runs `change` on it and saves it
// when it changed. A failing change writes nothing. The change must not wait for other work.
Result<> update_pairing_config_raw(const shell::App& app, const std::function<Result<>(PairingConfig&)>& change);

template <class F>
auto update_pairing_config(const shell::App& app, F&& change) -> decltype(change(std::declval<PairingConfig&>())) {
  using R = decltype(change(std::declval<PairingConfig&>()));
  using T = typename R::value_type;
  if constexpr (std::is_void_v<T>) {
    return update_pairing_config_raw(app, std::forward<F>(change));
  } else {
    std::optional<T> out;
    auto r = update_pairing_config_raw(app, [&](PairingConfig& c) -> Result<> {
      auto v = change(c);
      if (!v) return std::unexpected(std::move(v.error()));
      out = std::move(*v);
      return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*out);
  }
}

// The id of the phone whose credential `token` is; none for any other token.
Result<std::optional<std::string>> authorize_phone_token(const shell::App& app, std::string_view token);

}  // namespace dz::handoff
