// A temporary home with XDG folders, an app on the headless host, and a fake xdg-open on PATH
// that records its argv, so reveals can be checked without a desktop.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "shell/headless.hpp"
#include "src/core/dispatch.hpp"
#include "src/files/folders.hpp"

namespace dz::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempHome {
  fs::path root;
  std::string old_path;
  TempHome() {
    char tmpl[] = "/tmp/dz-files-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
    // No file manager on the bus: reveals fall back to xdg-open, which is ours.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    fs::create_directories(root / "bin");
    write_file(root / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$HOME/xdg-open.log\"\n");
    fs::permissions(root / "bin/xdg-open", fs::perms::owner_all);
    const char* p = getenv("PATH");
    old_path = p ? p : "";
    setenv("PATH", ((root / "bin").string() + ":" + old_path).c_str(), 1);
  }
  ~TempHome() {
    setenv("PATH", old_path.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Waits for the fake xdg-open (started asynchronously) to write its log.
  std::string xdg_open_log() const {
    for (int i = 0; i < 100; ++i) {
      if (fs::exists(root / "xdg-open.log")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return read_file(root / "xdg-open.log");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
};

struct AppHarness {
  TempHome home;
  shell::HeadlessHost* host = nullptr;
  std::unique_ptr<shell::App> app;
  explicit AppHarness(std::vector<std::string> argv = {"/usr/bin/dividavido-zavozaduzo"}) {
    auto h = std::make_unique<shell::HeadlessHost>();
    host = h.get();
    app = std::make_unique<shell::App>(std::move(h), shell::AppPaths::from_environment(), std::move(argv));
    app->set_dispatcher(cmd::dispatch_command);
    reset_staging_for_tests();
    set_staging_folder(*app);
  }
  ~AppHarness() { reset_staging_for_tests(); }
  shell::CallResult call(const std::string& command, shell::Json args = shell::Json::object()) {
    return shell::call(*app, command, std::move(args));
  }
};

}  // namespace dz::testing
