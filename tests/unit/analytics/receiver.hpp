// A loopback HTTPS receiver of analytics batches, with a CA made at test time, and a headless
// application whose settings trust that CA and whose process has a client posting there.
#pragma once

// cpp-httplib's pkg-config flags switch its OpenSSL support on.
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace dz::test {

inline constexpr const char* kTestKey = "A-DZ-TEST-0000000000";

// A CA and a certificate for 127.0.0.1 signed by it, made with the openssl program.
struct TestPki {
  fs::path ca_cert;
  fs::path server_cert;
  fs::path server_key;
  static const TestPki& get();  // made once per test program
  // A second CA that nothing trusts, with its own certificate for 127.0.0.1.
  static const TestPki& untrusted();
};

struct ReceivedBatch {
  std::map<std::string, std::string> headers;
  std::string body;
  nlohmann::json events;  // the body parsed
  std::vector<std::string> names() const;
};

class Receiver {
 public:
  // How the receiver answers its n-th request (from 0): a status, after an optional hook.
  struct Answer {
    int status = 200;
    std::function<void()> before;  // runs while the request is held, before the answer
    bool hang = false;             // holds the request until the receiver goes
  };
  using Script = std::function<Answer(size_t index)>;

  explicit Receiver(Script script = {}, const TestPki& pki = TestPki::get());
  ~Receiver();
  std::string url() const;
  std::vector<ReceivedBatch> batches() const;
  // Waits until `count` batches have arrived or `limit` has passed.
  bool wait_for(size_t count, std::chrono::milliseconds limit) const;

 private:
  Script script_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedBatch> batches_;
  bool closing_ = false;
};

// Collects the analytics log lines at debug level.
struct AnalyticsLog {
  AnalyticsLog();
  ~AnalyticsLog();
  std::vector<std::string> lines() const;
  bool has(const std::string& line) const;
  std::shared_ptr<std::pair<std::mutex, std::vector<std::string>>> store;
};

// A headless app in a temporary home that trusts the test CA, with the process's client made
// for `url`; the opt-out variables are unset for its life.
struct AnalyticsHarness {
  ScopedEnv no_analytics{"DIVIDAVIDO_NO_ANALYTICS", std::nullopt};
  ScopedEnv do_not_track{"DO_NOT_TRACK", std::nullopt};
  AppHarness h;
  explicit AnalyticsHarness(const std::string& url, bool trust_test_ca = true);
  ~AnalyticsHarness();
  shell::App& app() { return *h.app; }
  void set_setting(const std::string& key, const nlohmann::json& value);
  std::optional<nlohmann::json> setting(const std::string& key);
  nlohmann::json settings_file() const;
};

}  // namespace dz::test
