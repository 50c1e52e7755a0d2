/*
 * Builds the application context from compiled-in literals and turns a policy map into header text
 * for a served page. build_app_context copies the identity values, parses the version, stores both
 * policies and the plugin settings, and attaches the access tables and the caller's assets. The
 * development policy starts as the production one and replaces two directives. csp_header works
 * separately on whichever policy the caller passes, adding that page's script hashes.
 */
#include "context/app_context.hpp"

#include <algorithm>
#include <charconv>

#include "assets/icons/app_icons.hpp"

namespace dz::context {

namespace {

// The shell's local origins as the web view reaches them: the scheme name as a host under the
// loopback name.
constexpr const char* kIpcOrigin = "http://ipc.localhost";
constexpr const char* kAssetOrigin = "http://asset.localhost";

// csp_header joins these strings unchanged, so keywords such as 'self' must carry their single
// quotes here, while schemes and hosts must not.
CspPolicy production_csp() {
  return {
      {"base-uri", {"'self'"}},
      {"connect-src", {"'self'", "ipc:", kIpcOrigin, "asset:", kAssetOrigin, "data:", "blob:"}},
      {"default-src", {"'self'"}},
      {"font-src", {"'self'", "data:"}},
      {"img-src", {"'self'", "asset:", kAssetOrigin, "data:", "blob:"}},
      {"media-src", {"'self'", "asset:", kAssetOrigin, "data:", "blob:", "http://127.0.0.1:*"}},
      {"object-src", {"'none'"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"worker-src", {"'self'", "blob:"}},
  };
}

CspPolicy development_csp() {
  CspPolicy p = production_csp();
  // Assignment replaces the whole list, so a source added to the production "connect-src" or
  // "script-src" must be repeated here. The other directives are inherited.
  p["connect-src"] = {"'self'",
                      "ipc:",
                      kIpcOrigin,
                      "asset:",
                      kAssetOrigin,
                      "data:",
                      "blob:",
                      "http://localhost:1420",
                      "ws://localhost:1420"};
  p["script-src"] = {"'self'", "'unsafe-inline'", "'unsafe-eval'", "'wasm-unsafe-eval'"};
  return p;
}

// The application mark at 16 x 16; only the window manager shows it.
std::array<uint8_t, 1024> default_icon() { return icons::rgba16(); }

#ifndef DZ_UPDATE_ENDPOINT_1
#define DZ_UPDATE_ENDPOINT_1 ""
#endif
#ifndef DZ_UPDATE_ENDPOINT_2
#define DZ_UPDATE_ENDPOINT_2 ""
#endif
#ifndef DZ_UPDATER_PUBKEY
#define DZ_UPDATER_PUBKEY ""
#endif

}  // namespace

// The build part is cut off first, so a dash inside it is not taken for a pre-release:
// "1.2.3-rc.1+a-b" gives build "a-b", pre "rc.1" and core 1.2.3.
Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
  }
  uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = core.find('.');
    const std::string_view num = i < 2 ? core.substr(0, dot) : core;
    if (num.empty() || (i < 2 && dot == std::string_view::npos)) return fail("invalid version: " + std::string(text));
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
    // An error code covers non-digits and values beyond 32 bits; the end check rejects trailing
    // characters, as in "3x".
    if (ec != std::errc() || end != num.data() + num.size()) return fail("invalid version: " + std::string(text));
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

// Hashes are appended verbatim, so they must arrive already quoted. A policy without "script-src"
// gets none, since no directive is created for them.
std::string csp_header(const CspPolicy& policy, const std::vector<std::string>& script_hashes,
                       const std::vector<std::string>& exempt) {
  std::string out;
  for (const auto& [name, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
    const bool is_exempt = std::find(exempt.begin(), exempt.end(), name) != exempt.end();
    if (name == "script-src" && !is_exempt) {
      for (const auto& h : script_hashes) out += " " + h;
    }
  }
  return out;
}

AppContext build_app_context(const EmbeddedAssets& assets) {
  AppContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.package.name = c.product_name;
  // A fixed literal: cannot fail.
  c.package.version = parse_semver(kVersion).value_or(SemVer{});
  c.package.authors = identity::kAuthors;
  c.package.description = identity::kProductName;
  c.package.package_name = identity::kPackageName;
  c.security.csp = production_csp();
  c.security.dev_csp = development_csp();
  c.security.dangerous_disable_asset_csp_modification = {"style-src"};
  c.dev_url = "http://localhost:1420/";
  c.frontend_dist = "../dist";
  // The JSON library turns a brace list into an object when its every item is a pair starting with
  // a string, otherwise into an array. The two plain endpoint strings thus form an array, and the
  // empty one needs an explicit array().
  c.plugins = {
      {"deep-link", {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}, {"mobile", nlohmann::json::array()}}},
      {"updater", {{"endpoints", {DZ_UPDATE_ENDPOINT_1, DZ_UPDATE_ENDPOINT_2}}, {"pubkey", DZ_UPDATER_PUBKEY}}},
  };
  c.default_icon = default_icon();
  c.access = std::make_shared<const shell::AccessTables>(access_tables());
  // Only the address is kept, so the assets must outlive the context and its copies.
  c.assets = &assets;
  return c;
}

}  // namespace dz::context
