// The configuration compiled into the program: identity, package information, the content-security
// policy, the plugins' settings, the access-control tables and the embedded front end. Nothing
// here is read at run time.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "build_identity.hpp"
#include "context/access_tables.hpp"
#include "context/asset_table.hpp"
#include "platform/error.hpp"

namespace dz::context {

// The identity comes from the build (CMake), where the logs and the front end read it too.
inline constexpr std::string_view kProductName = identity::kProductName;
using identity::kVersion;
inline constexpr std::string_view kIdentifier = identity::kIdentifier;
inline constexpr std::string_view kDeepLinkScheme = identity::kUrlScheme;
// The embedded front end is served as app://localhost/...
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppHost = "localhost";

struct SemVer {
  uint32_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Directive name to its sources in order; a map, so directives come out sorted.
using CspPolicy = std::map<std::string, std::vector<std::string>>;

struct SecurityConfig {
  CspPolicy csp;
  CspPolicy dev_csp;
  std::vector<std::string> dangerous_disable_asset_csp_modification;  // ["style-src"]
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_scope_allow{"**"};
  std::vector<std::string> asset_scope_deny;
  bool require_literal_leading_dot = false;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  SecurityConfig security;
  std::string dev_url;  // the development server
  std::string frontend_dist;
  nlohmann::json plugins;                         // plugin name -> its settings
  std::array<uint8_t, 16 * 16 * 4> default_icon;  // RGBA
  std::shared_ptr<const shell::AccessTables> access;
  const EmbeddedAssets* assets = nullptr;
};

// Fills the context from literals; runs once at start on the context thread.
AppContext build_app_context(const EmbeddedAssets& assets);

Result<SemVer> parse_semver(std::string_view text);

// The Content-Security-Policy header of one served page: the policy with the page's script hashes
// added to "script-src" (directives in `exempt` get nothing added).
std::string csp_header(const CspPolicy& policy, const std::vector<std::string>& script_hashes,
                       const std::vector<std::string>& exempt);

}  // namespace dz::context
