/*
 * Locates the settings file, hands out its store and replaces the file whole for callers that
 * bring the complete text. Paths come from config_dir, so without a configuration folder the
 * operations fail before touching a file. Single keys are changed through the store and saved by
 * it. write_config_atomically goes past the store to the disk instead, and so has to end with a
 * reload to bring the two together.
 */
#include "src/settings/config.hpp"

#include "platform/atomic_file.hpp"
#include "platform/json/strict_json.hpp"
#include "platform/log.hpp"
#include "src/core/dispatch.hpp"

namespace dz {
namespace {

constexpr const char* kConfigTarget = "dividavido_zavozaduzo::config";

Result<std::filesystem::path> config_dir(const shell::App& app) {
  if (!app.paths().config_dir) return fail("cannot resolve the configuration folder");
  return *app.paths().config_dir;
}

}  // namespace

Result<std::filesystem::path> config_file_path(const shell::App& app) {
  auto dir = config_dir(app);
  if (!dir) return dir;
  return *dir / kConfigFileName;
}

Result<std::shared_ptr<shell::Store>> open_config_store(const shell::App& app) {
  auto path = config_file_path(app);
  if (!path) return std::unexpected(path.error());
  return shell::Store::open(*path, std::chrono::milliseconds(100));
}

Result<> set_api_base_url(const shell::App& app, const std::optional<std::string>& url) {
  auto store = open_config_store(app);
  if (!store) return std::unexpected(store.error());
  if (url) {
    (*store)->set("api.baseUrl", *url);
  } else {
    (*store)->remove("api.baseUrl");
  }
  // Saved here rather than left to the delayed save, so that a failed write reaches the caller.
  return (*store)->save();
}

Result<> reload_config_store(const shell::App& app) {
  auto store = open_config_store(app);
  if (!store) return std::unexpected(store.error());
  return (*store)->reload();
}

void log_config_open_warnings(const shell::App& app) {
  auto store = open_config_store(app);
  // This function only logs, so a store that cannot be opened is passed over quietly.
  if (!store) return;
  if (auto w = (*store)->take_open_warning()) DZ_WARN(kConfigTarget, "{}", *w);
}

Result<> write_config_atomically(const shell::App& app, const std::string& contents) {
  // Checked first, so that oversized text is neither scanned nor parsed. The limit counts bytes,
  // and a text of exactly that size passes.
  if (contents.size() > shell::kMaxSettingsFileBytes) return fail("config contents are too large");
  // Only an object is a settings file; anything else is refused before the file is touched. A value
  // nested too deep to copy would be written and then be set aside at the next start.
  if (!json::nesting_within(contents, shell::kMaxSettingsDepth)) return fail("config contents are nested too deeply");
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw. The parsed
  // value serves only the checks: `contents` is written byte for byte, so its layout and key order
  // survive.
  auto parsed = nlohmann::json::parse(contents, nullptr, false);
  if (parsed.is_discarded()) return fail("config contents are not valid JSON");
  // Valid JSON such as [] or 5 gets this far and is refused here.
  if (!parsed.is_object()) return fail("config contents are not a JSON object");

  auto dir = config_dir(app);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // A folder that already exists is not an error.
  std::filesystem::create_directories(*dir, ec);
  if (ec || !std::filesystem::is_directory(*dir)) return fail("create app config directory", Error(ec.message()));

  const auto target = *dir / kConfigFileName;
  // The file holds the phone-pairing invitation: owner-only from the first byte.
  if (auto r = platform::replace_file_atomically(target, contents, 0600); !r) {
    // The failed step picks the text and the cause is passed along. Each case returns before the
    // reload, so the store is not reread after a failed replacement.
    switch (r.error().step) {
      case platform::ReplaceStep::Create:
        return fail("create temporary config file", r.error().cause);
      case platform::ReplaceStep::Write:
        return fail("write temporary config file", r.error().cause);
      case platform::ReplaceStep::Sync:
        return fail("sync temporary config file", r.error().cause);
      case platform::ReplaceStep::Rename:
        return fail("rename temporary config file over the config file", r.error().cause);
      case platform::ReplaceStep::SyncFolder:
        return fail("sync app config directory", r.error().cause);
    }
  }

  DZ_DEBUG(kConfigTarget, "wrote config atomically to {}", target.string());
  // Without this the store would go on serving the old values. An error from here means that the
  // file has already been replaced and only the rereading failed.
  return reload_config_store(app);
}

// The settings-file commands: where the file is, and its atomic replacement for other tools.
DZ_COMMANDS(register_config_commands) {
  // The answer is the path as text; the file itself need not exist yet.
  table.sync("get_config_path", [](cmd::App& app, const cmd::Args&, const shell::Invocation&) -> cmd::Reply {
    auto path = config_file_path(app);
    if (!path) return cmd::text_error(path.error());
    return cmd::Json(path->string());
  });
  table.sync("write_config_atomically",
             [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
               DZ_ARG(contents, std::string, "contents");
               if (auto r = write_config_atomically(app, contents); !r) return cmd::text_error(r.error());
               // Success carries no data, so the reply is a JSON null.
               return cmd::Json(nullptr);
             });
}

}  // namespace dz
