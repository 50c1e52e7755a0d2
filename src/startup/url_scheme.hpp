// Makes the desktop open "dividavido:" links with this program: a desktop entry in the user's
// applications folder, made the scheme's default handler in mimeapps.list.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "src/core/app_info.hpp"

namespace dz {

inline const std::string kUrlHandlerDesktopId = std::string(app_info::kIdentifier) + ".url-handler.desktop";

// Rewritten at every start, so a moved program is still the one that opens links.
Result<> register_url_protocol();
// The same with explicit folders and program, for callers that know them.
Result<> register_url_protocol_at(const std::filesystem::path& data_home, const std::filesystem::path& config_home,
                                  const std::filesystem::path& program);

// mimeapps.list text with our default set for the scheme; every other line is kept.
std::string with_default_handler(std::string_view mimeapps, std::string_view mime_type, std::string_view desktop_id);

}  // namespace dz
