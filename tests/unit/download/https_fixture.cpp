/*
 * Implements the loopback HTTPS server and the application harness that the download tests run on.
 * The certificates are made once per program by running openssl, and both sides draw on them: the
 * server loads its certificate and key, and the harness writes the CA's path into the settings. A
 * server binds its port when constructed but answers only after `start()`, so routes are added in
 * between. A harness clears the process-wide settings stores at both ends of its life, so
 * harnesses must not overlap.
 */
#include "https_fixture.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "shell/store.hpp"
#include "src/core/dispatch.hpp"
#include "src/core/progress.hpp"
#include "src/download/app_services.hpp"
#include "src/settings/tls_trust.hpp"

namespace dz::test {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the six X's, so it needs this string's own writable
  // buffer.
  std::string tmpl = (fs::temp_directory_path() / "dz-download-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

void run(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  if (rc != 0) {
    // The failure is recorded first so that the log names the command; its own output is
    // discarded.
    ADD_FAILURE() << "command failed: " << command;
    std::abort();
  }
}

}  // namespace

const TestPki& TestPki::get() {
  // Static like the certificates, so the files the returned paths point to last until the program
  // ends.
  static TempDir dir;
  static const TestPki pki = [] {
    const fs::path d = dir.path();
    TestPki p{d / "ca.pem", d / "server.pem", d / "server.key"};
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(d / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n"
                                    "basicConstraints=CA:FALSE\n"
                                    "keyUsage=digitalSignature\n"
                                    "extendedKeyUsage=serverAuth\n";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run(
        fmt::format("openssl req -x509 {} -keyout {}/ca.key -out {} -days 2 -subj /CN=DZ-Test-CA "
                    "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                    ec, d.string(), p.ca_cert.string()));
    run(fmt::format("openssl req {} -keyout {} -out {}/server.csr -subj /CN=127.0.0.1", ec, p.server_key.string(),
                    d.string()));
    run(
        fmt::format("openssl x509 -req -in {0}/server.csr -CA {1} -CAkey {0}/ca.key -CAcreateserial -out {2} "
                    "-days 2 -extfile {0}/ext.cnf",
                    d.string(), p.ca_cert.string(), p.server_cert.string()));
    return p;
  }();
  return pki;
}

std::string model_bytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  // The standard fixes the numbers mt19937 yields for a seed, so size and seed determine the
  // bytes. A shorter result is a prefix of a longer one with the same seed.
  std::mt19937 rng(seed);
  for (auto& c : out) c = static_cast<char>(rng() & 0xff);
  const unsigned char magic[4] = {0x47, 0x47, 0x55, 0x46};  // "GGUF": only its magic is checked
  for (size_t i = 0; i < 4 && i < size; ++i) out[i] = static_cast<char>(magic[i]);
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

HttpsServer::HttpsServer() {
  const auto& pki = TestPki::get();
  server_ = std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str());
  // Binding here makes `url()` usable before the server runs.
  port_ = server_->bind_to_any_port("127.0.0.1");
}

void HttpsServer::start() {
  // Listening blocks, hence the thread. The wait after it keeps requests and `stop()` from coming
  // before the server is up.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

HttpsServer::~HttpsServer() {
  server_->stop();
  // A server that was never started has no thread to join.
  if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

AppHarness::AppHarness(bool main_window) {
  shell::Store::forget_all_for_tests();
  auto h = std::make_unique<shell::HeadlessHost>();
  // Taken before the host moves into the application, which owns it from then on; the pointer is
  // valid as long as `app` is.
  host = h.get();
  shell::AppPaths paths;
  paths.config_dir = dir.path() / "config";
  paths.local_data_dir = dir.path() / "data";
  paths.cache_dir = dir.path() / "cache";
  fs::create_directories(*paths.config_dir);
  fs::create_directories(*paths.local_data_dir);
  models = *paths.local_data_dir;
  app = std::make_unique<shell::App>(std::move(h), paths);
  app->set_dispatcher(cmd::dispatch_command);
  taskbar = std::make_shared<platform::RecordingTaskbarProgress>();
  app->manage(std::make_shared<TaskbarProgressState>(TaskbarProgressState{taskbar}));
  if (main_window) (void)host->create_window({.label = "main"});
  set_setting(kExtraCaBundleKey, TestPki::get().ca_cert.string());
}

AppHarness::~AppHarness() {
  // Workers may use the application, so they end before it is destroyed.
  app->shutdown_workers();
  app.reset();
  shell::Store::forget_all_for_tests();
}

void AppHarness::set_setting(const std::string& key, const nlohmann::json& value) {
  auto store = download::settings_store(*app);
  ASSERT_TRUE(store.has_value());
  (*store)->set(key, value);
}

}  // namespace dz::test
