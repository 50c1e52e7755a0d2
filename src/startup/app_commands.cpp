// Facts about the running program for the front end: logs, launch arguments, build, models
// folder and the crash marker.
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/log.hpp"
#include "platform/reveal.hpp"
#include "platform/text/utf8.hpp"
#include "src/analytics/analytics.hpp"
#include "src/core/app_info.hpp"
#include "src/core/dispatch.hpp"
#include "src/files/folders.hpp"
#include "src/startup/logging.hpp"
#include "src/startup/setup.hpp"

namespace dz::cmd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAppCommandsTarget = "dividavido_zavozaduzo::cmd::app";

Result<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errno_error(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(errno_error(EIO));
  if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

bool avx2_supported() {
  // libgcc's check covers CPUID leaf 7 and the XGETBV test of the AVX register state.
  static const bool supported = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
  }();
  return supported;
}

fs::path crash_marker() { return staging_folder() / "crash.txt"; }

}  // namespace

DZ_COMMANDS(register_app_info_commands) {
  table.sync("get_logs", [](App& app, const Args&, const shell::Invocation&) -> Reply {
    auto path = log_file_path(app);
    if (!path) return text_error(path.error());
    auto text = read_utf8_file(*path);
    if (!text) return text_error(text.error());
    return Json(std::move(*text));
  });

  table.sync("get_logs_folder", [](App& app, const Args&, const shell::Invocation&) -> Reply {
    auto folder = log_folder_path(app);
    if (!folder) return text_error(folder.error());
    return Json(folder->string());
  });

  table.async("show_log_path", [](App& app, const Args&, const shell::Invocation&) -> Reply {
    auto path = log_file_path(app);
    if (!path) return text_error(path.error());
    std::error_code ec;
    // After midnight today's file may not exist yet: show the folder instead.
    fs::path target = fs::exists(*path, ec) ? *path : path->parent_path();
    if (!target.empty()) {
      auto shown = platform::reveal_in_file_manager(target);
      if (!shown) DZ_DEBUG(kAppCommandsTarget, "reveal failed: {}", shown.error().message());
    }
    return Json();
  });

  table.async("show_temp_path", [](App&, const Args&, const shell::Invocation&) -> Reply {
    auto shown = platform::reveal_in_file_manager(staging_folder());
    if (!shown) DZ_DEBUG(kAppCommandsTarget, "reveal failed: {}", shown.error().message());
    return Json();
  });

  table.sync("get_commit_hash", [](App&, const Args&, const shell::Invocation&) -> Reply {
    return Json(std::string(app_info::kCommitHash));
  });

  table.sync("get_argv", [](App& app, const Args&, const shell::Invocation&) -> Reply {
    Json out = Json::array();
    // Arguments that are no UTF-8 reach the page with U+FFFD in place of the bad bytes.
    for (const auto& a : app.argv()) out.push_back(text::repair_utf8(a));
    return out;
  });

  table.sync("is_avx2_enabled",
             [](App&, const Args&, const shell::Invocation&) -> Reply { return Json(avx2_supported()); });

  table.sync("get_build_features", [](App&, const Args&, const shell::Invocation&) -> Reply {
    // "analytics": the build carries an analytics key (the privacy policy says what is sent).
    Json features = Json::array();
    if (has_analytics_client()) features.push_back("analytics");
    return features;
  });

  table.sync("get_models_folder", [](App& app, const Args&, const shell::Invocation&) -> Reply {
    auto folder = resolve_models_folder(app);
    if (!folder) return text_error(folder.error());
    return Json(folder->string());
  });

  // The page's first frame with its real screen (not the blank page before its script has run):
  // what the start-up benchmarks and tests wait for. Logged under the shell's target with the
  // other window lines, once per window and page.
  table.sync("window_painted", [](App& app, const Args&, const shell::Invocation& call) -> Reply {
    DZ_DEBUG("dividavido_zavozaduzo::shell", "window {} painted", call.window());
    if (call.window() == "main") {
      if (auto painted = app.state<MainWindowPainted>()) {
        if (auto then = std::exchange(painted->then, nullptr)) then();
      }
    }
    return Json();
  });

  table.sync("is_crashed_recently", [](App&, const Args&, const shell::Invocation&) -> Reply {
    fs::path marker = crash_marker();
    DZ_DEBUG(kAppCommandsTarget, "checking path {}", marker.string());
    std::error_code ec;
    return Json(fs::exists(marker, ec));
  });

  table.sync("rename_crash_file", [](App&, const Args&, const shell::Invocation&) -> Reply {
    fs::path marker = crash_marker();
    std::error_code ec;
    fs::rename(marker, marker.parent_path() / "crash.1.txt", ec);
    if (ec) return text_error("Can't delete file");
    return Json();
  });
}

}  // namespace dz::cmd
