// A loopback HTTPS server with a test CA made at test time, and an application harness whose
// settings trust that CA: downloads run against it exactly as they would against a model host.
#pragma once

// cpp-httplib's pkg-config flags switch its OpenSSL support on.
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/launcher_entry.hpp"
#include "shell/headless.hpp"

namespace dz::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A CA and a server certificate for 127.0.0.1, made with the openssl program.
struct TestPki {
  fs::path ca_cert;
  fs::path server_cert;
  fs::path server_key;
  static const TestPki& get();  // made once per test program
};

// Bytes that pass the model check: the GGUF magic (only a ggml file is walked), then a
// deterministic filler.
std::string model_bytes(size_t size, uint32_t seed = 1);
std::string sha256_hex(const std::string& bytes);

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  httplib::SSLServer& server() { return *server_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  void start();

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// A headless application with its own config and data folders; the models folder is the data
// folder, and the settings name the test CA.
struct AppHarness {
  TempDir dir;
  shell::HeadlessHost* host = nullptr;
  std::unique_ptr<shell::App> app;
  fs::path models;
  std::shared_ptr<platform::RecordingTaskbarProgress> taskbar;

  explicit AppHarness(bool main_window = true);
  ~AppHarness();
  void set_setting(const std::string& key, const nlohmann::json& value);
};

}  // namespace dz::test
