// Which meeting application a microphone user is: the identifier and name tables.
#include <algorithm>
#include <array>

#include "meeting-detect/detector.hpp"
#include "platform/text/utf8.hpp"

namespace dz::meeting {
namespace {

using namespace std::string_view_literals;

// Entries in all these tables must be lower case and trimmed, because they are compared exactly
// with normalized text.
constexpr std::array kZoomPackages = {"us.zoom.xos"sv, "us.zoom.zoom"sv};
constexpr std::array kTeamsPackages = {"com.microsoft.teams2"sv, "com.microsoft.teams"sv};
constexpr std::array kBrowserPackages = {
    "com.google.chrome"sv,
    "com.google.chrome.beta"sv,
    "com.google.chrome.dev"sv,
    "com.google.chrome.canary"sv,
    "com.microsoft.edgemac"sv,
    "com.microsoft.edgemac.beta"sv,
    "com.microsoft.edgemac.dev"sv,
    "com.microsoft.edgemac.canary"sv,
    "org.mozilla.firefox"sv,
    "org.mozilla.firefoxdeveloperedition"sv,
    "com.brave.browser"sv,
    "com.brave.browser.beta"sv,
    "com.brave.browser.dev"sv,
    "com.brave.browser.nightly"sv,
    "company.thebrowser.browser"sv,
    // Flatpak ids of the same browsers
    "com.google.chromedev"sv,
    "org.chromium.chromium"sv,
    "com.microsoft.edge"sv,
};

// The name tables are matched against both the reported name and the executable's file name, which
// is why forms with and without ".exe" are listed.
constexpr std::array kZoomNames = {"zoom"sv, "zoom.exe"sv, "zoom.us"sv, "zoom meetings"sv, "zoomlauncher"sv};
constexpr std::array kTeamsNames = {"teams"sv,   "teams.exe"sv,   "ms-teams"sv,        "ms-teams.exe"sv,
                                    "msteams"sv, "msteams.exe"sv, "microsoft teams"sv, "microsoft teams classic"sv};
constexpr std::array kBrowserNames = {
    "chrome"sv,
    "chrome.exe"sv,
    "google chrome"sv,
    "google-chrome"sv,
    "google-chrome-stable"sv,
    "msedge"sv,
    "msedge.exe"sv,
    "microsoft edge"sv,
    "microsoft-edge"sv,
    "microsoft-edge-stable"sv,
    "firefox"sv,
    "firefox.exe"sv,
    "mozilla firefox"sv,
    "brave"sv,
    "brave.exe"sv,
    "brave browser"sv,
    "brave-browser"sv,
    "brave-browser-stable"sv,
    "arc"sv,
    "arc.exe"sv,
    // Linux executable names
    "chromium"sv,
    "chromium-browser"sv,
    "firefox-esr"sv,
    "firefox-bin"sv,
};

template <size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// Accepts both slash styles: "/opt/zoom/zoom" gives "zoom", and a path ending in a separator gives
// an empty name.
std::string_view after_last_separator(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string normalize_app_name(std::string_view text) {
  std::string out(text::trim_white_space(text));
  for (char& c : out) {
    // Only ASCII letters change. Bytes of multi-byte UTF-8 characters lie outside this range, so
    // they pass through intact.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// A recognised package id decides alone; an unknown one falls through to the names rather than
// ending the search.
std::optional<MeetingAppKind> classify_meeting_app(const MicrophoneUser& user) {
  if (user.package_id) {
    const std::string id = normalize_app_name(*user.package_id);
    if (listed(kZoomPackages, id)) return MeetingAppKind::Zoom;
    // Only the start and end of the id are checked, so whatever stands between them is accepted.
    // The two may even share one underscore, as in "msteams_8wekyb3d8bbwe".
    if (listed(kTeamsPackages, id) || (id.starts_with("msteams_") && id.ends_with("_8wekyb3d8bbwe")))
      return MeetingAppKind::Teams;
    if (listed(kBrowserPackages, id)) return MeetingAppKind::Browser;
  }
  const std::string name = normalize_app_name(user.name);
  std::optional<std::string> exe;
  if (user.executable_path) exe = normalize_app_name(after_last_separator(*user.executable_path));
  auto either = [&](auto& table) { return listed(table, name) || (exe && listed(table, *exe)); };
  // The kinds are tried in order across both names, so a user named "Chrome" whose executable is
  // "/opt/zoom/zoom" counts as Zoom. A missing executable path simply leaves the reported name to
  // decide.
  if (either(kZoomNames)) return MeetingAppKind::Zoom;
  if (either(kTeamsNames)) return MeetingAppKind::Teams;
  if (either(kBrowserNames)) return MeetingAppKind::Browser;
  return std::nullopt;
}

}  // namespace dz::meeting
