// Identifiers and opt-out rules for analytics events that need no client: they are pure
// functions of their inputs, so the day change and the environment rules test without a network.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dz::analytics {

// The first 36 hex digits of SHA-256(install id + key + "%Y-%m-%d" of `now` in UTC): one value
// per installation, build and UTC day.
std::string compute_session_id(std::string_view install_id, std::string_view key,
                               std::chrono::system_clock::time_point now);

// `now` in UTC as RFC 3339 with milliseconds, e.g. 2025-03-04T05:06:07.089Z.
std::string format_timestamp(std::chrono::system_clock::time_point now);

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// False when DIVIDAVIDO_NO_ANALYTICS is set (even empty) or DO_NOT_TRACK holds anything but
// "", "0", "no", "off" or "false" (trimmed, any case). Values that are not UTF-8 count as unset.
bool environment_allows_analytics(const EnvLookup& env);
bool environment_allows_analytics();

}  // namespace dz::analytics
