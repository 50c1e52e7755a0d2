// Who this program is: product name, identifier, version and the build's commit.
#pragma once

#include <string_view>

#ifndef DZ_COMMIT_HASH
#define DZ_COMMIT_HASH "0000000"
#endif
#ifndef DZ_VERSION
#define DZ_VERSION "1.2.1"
#endif
// Where crash reports are mailed; a build setting.
#ifndef DZ_SUPPORT_EMAIL
#define DZ_SUPPORT_EMAIL "support@dividavido.invalid"
#endif

namespace dz::app_info {

inline constexpr std::string_view kProductName = "Dividavido Zavozaduzo";
inline constexpr std::string_view kIdentifier = "com.dividavido.zavozaduzo";
inline constexpr std::string_view kVersion = DZ_VERSION;
// Taken from git when the build is configured, so crash reports name the real build.
inline constexpr std::string_view kCommitHash = DZ_COMMIT_HASH;
inline constexpr std::string_view kSupportEmail = DZ_SUPPORT_EMAIL;
inline constexpr std::string_view kUrlScheme = "dividavido";
inline constexpr std::string_view kServerProgram = "zovuredavo-rarezovavi-dazavi";

}  // namespace dz::app_info
