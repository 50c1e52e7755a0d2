// The updater: release manifests fetched over HTTPS, packages verified with a minisign key before
// anything is unpacked, unpacked only inside a new version folder of a per-user installation, and
// made current by one atomic rename. Pages reach it as "plugin:updater|check", "download",
// "install" and "download_and_install".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "shell/app.hpp"

namespace dz::shell::plugins::update {

namespace fs = std::filesystem;

// ---- Versions ----

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // the dot-separated pre-release identifiers
};
// "1.2.3", "v1.2.3", "1.2.3-beta.1+build"; anything else is refused.
Result<Version> parse_version(std::string_view text);
// Semantic-version precedence; build metadata is ignored.
int compare_versions(const Version& a, const Version& b);

// ---- Signatures ----

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};
// The key as configured: Base64 of a minisign public-key file, the file's text, or its key line.
Result<PublicKey> parse_public_key(std::string_view text);

// Verifies a minisign signature of `file` (Ed25519 over the bytes, or the prehashed "ED" form over
// their BLAKE2b-512), its trusted comment included. `signature` is the .minisig text or its Base64.
Result<> verify_file_signature(const PublicKey& key, std::string_view signature, const fs::path& file);

// ---- Manifests ----

struct Manifest {
  std::string version;  // as written
  Version parsed;
  std::string notes;
  std::string pub_date;
  std::string url;        // the package for our platform
  std::string signature;  // its minisign signature
};
// "linux-x86_64" or "linux-aarch64": the key of this build's package in `platforms`.
std::string_view current_platform();
Result<Manifest> parse_manifest(std::string_view body, std::string_view platform);

// ---- Archives ----

// Unpacks a (compressed) tar archive whose entries all sit in one top folder into `dest`, which
// must not exist yet, leaving that top folder out. Refused before anything is written: absolute
// names, ".." components, entries outside the top folder; refused as met: links whose target leaves
// `dest`, hard links, devices, FIFOs and sockets, and paths through a link. Modes keep their
// permission bits, without set-id bits or write access for others.
Result<> unpack_archive(const fs::path& archive, const fs::path& dest);

// ---- Installations ----

// <data>/<identifier>/install/<version>/ holds one version; `current` links to the one in use and
// `previous` to the one before it (kept for one rollback).
struct Installation {
  fs::path root;  // the "install" folder
  std::string version;
};
inline constexpr const char* kReleaseFile = "release.json";
// The installation a program at `exe` runs from: `exe` is <root>/<version>/bin/<program> and the
// version folder holds the release file. The error says why not.
Result<Installation> find_installation(const fs::path& exe);
// Points `current` at `version` by renaming a new link over it; the old target becomes `previous`,
// and every other version folder is removed but `running`'s, which a program still runs from.
Result<> activate_version(const fs::path& root, const std::string& version, const std::string& running = "");

// ---- The plugin ----

struct UpdaterOptions {
  std::string current_version;
  std::string platform;  // none: this build's
  // Read at each check, so that changed settings apply to the next one.
  std::function<std::vector<std::string>()> endpoints;
  std::function<std::string()> pubkey;
  std::function<std::optional<fs::path>()> extra_ca_bundle;
  // The running program; the installation is found from it.
  std::function<Result<fs::path>()> program;
  // Programs of a new version, relative to its folder, that must answer `--version` with it.
  std::vector<fs::path> version_checks;
  // Called once a new version is current, with the program to start in its place.
  std::function<void(const fs::path& program)> on_installed;
  std::chrono::milliseconds silence_limit = std::chrono::seconds(60);
};
// The event that carries the download's progress to the page that asked for it.
inline constexpr const char* kDownloadEvent = "updater://download";
void register_updater_plugin(App& app, UpdaterOptions options);

}  // namespace dz::shell::plugins::update
