// A fresh folder per test, removed afterwards, and an app on the headless host around it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "shell/headless.hpp"
#include "src/core/dispatch.hpp"

namespace dz::test {

namespace fs = std::filesystem;

// Makes a uniquely named folder under /tmp and removes it with its contents at the end of the
// scope, with helpers that write and read whole files. The app harness puts the config, data,
// cache and resource paths of a headless app inside such a folder, so that tests do not meet on
// disk.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = "/tmp/dz-core-XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so it needs a writable string.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path, ec);
  }
};

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct AppHarness {
  // Declared before app and so destroyed after it: the folder outlasts the app.
  TempDir dir;
  shell::HeadlessHost* host = nullptr;
  std::unique_ptr<shell::App> app;
  explicit AppHarness(bool create_config = true) {
    shell::AppPaths paths;
    paths.config_dir = dir.path / "config" / "com.dividavido.zavozaduzo";
    paths.local_data_dir = dir.path / "data" / "com.dividavido.zavozaduzo";
    paths.cache_dir = dir.path / "cache" / "com.dividavido.zavozaduzo";
    paths.resource_dir = dir.path / "resources";
    if (create_config) fs::create_directories(*paths.config_dir);
    auto h = std::make_unique<shell::HeadlessHost>();
    // Taken before the move below hands the host's ownership to the app.
    host = h.get();
    app = std::make_unique<shell::App>(std::move(h), paths, std::vector<std::string>{"/usr/bin/dividavido-zavozaduzo"});
    app->set_dispatcher(cmd::dispatch_command);
    host->create_window({.label = "main"});
  }
  fs::path config_dir() const { return *app->paths().config_dir; }
  fs::path config_file() const { return config_dir() / "app_config.json"; }
};

// Sets an environment variable for one scope and puts the old value back.
struct ScopedEnv {
  std::string name;
  // Empty when the variable was not set, which differs from set to ""; the destructor then unsets
  // it again.
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    if (const char* v = ::getenv(name.c_str())) old = v;
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

}  // namespace dz::test
