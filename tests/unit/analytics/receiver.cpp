/*
 * Runs a TLS server inside the test process that records the analytics POSTs it gets and then
 * answers them as the test's script says. The openssl program makes the certificates, and the
 * harness puts the CA's path into the settings before it starts the client. Handler, test and
 * destructor share the batch list and the closing flag under one mutex, and one condition variable
 * announces changes to both. Log lines come back through a sink that shares its store with the
 * collecting object.
 */
#include "receiver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "src/analytics/analytics.hpp"
#include "src/analytics/client.hpp"
#include "src/settings/config.hpp"
#include "src/settings/tls_trust.hpp"

namespace dz::test {
namespace {

// Aborts on failure, because each openssl step reads files that an earlier one wrote. The
// command's output is discarded, so the printed command is what there is to rerun by hand.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    ADD_FAILURE() << "command failed: " << command;
    std::abort();
  }
}

TestPki make_pki(const fs::path& d) {
  TestPki p{d / "ca.pem", d / "server.pem", d / "server.key"};
  // The signing step takes its extensions from here. The client connects by address, so the
  // certificate needs an IP entry and not just the subject's name. The temporary stream closes at
  // the end of the statement, so the file is complete before openssl reads it.
  std::ofstream(d / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                  "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run(
      fmt::format("openssl req -x509 {} -keyout {}/ca.key -out {} -days 2 -subj /CN=DZ-Analytics-Test-CA "
                  "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                  ec, d.string(), p.ca_cert.string()));
  run(fmt::format("openssl req {} -keyout {} -out {}/server.csr -subj /CN=127.0.0.1", ec, p.server_key.string(),
                  d.string()));
  run(
      fmt::format("openssl x509 -req -in {0}/server.csr -CA {1} -CAkey {0}/ca.key -CAcreateserial -out {2} "
                  "-days 2 -extfile {0}/ext.cnf",
                  d.string(), p.ca_cert.string(), p.server_cert.string()));
  return p;
}

}  // namespace

const TestPki& TestPki::get() {
  // Static like the paths that point into it, and declared first because making the PKI needs it.
  static TempDir dir;
  static const TestPki pki = make_pki(dir.path);
  return pki;
}

const TestPki& TestPki::untrusted() {
  static TempDir dir;
  static const TestPki pki = make_pki(dir.path);
  return pki;
}

// An event without a name gives an empty string, so positions still match the events.
std::vector<std::string> ReceivedBatch::names() const {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("eventName", ""));
  return out;
}

Receiver::Receiver(Script script, const TestPki& pki) : script_(std::move(script)) {
  server_ = std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str());
  server_->Post("/api/v0/events", [this](const httplib::Request& req, httplib::Response& res) {
    size_t index = 0;
    {
      // The lock covers only the recording. The index taken under it is the batch's place in the
      // list, so the script's n-th answer belongs to batches()[n]. Script and hook run unlocked,
      // so a slow hook does not block batches() or other requests.
      std::lock_guard lock(lock_);
      ReceivedBatch b;
      for (const auto& [name, value] : req.headers) b.headers[name] = value;
      b.body = req.body;
      // With exceptions off, a malformed body becomes a discarded value instead of throwing in the
      // handler.
      b.events = nlohmann::json::parse(req.body, nullptr, false);
      index = batches_.size();
      batches_.push_back(std::move(b));
    }
    changed_.notify_all();
    Answer a = script_ ? script_(index) : Answer{};
    if (a.before) a.before();
    if (a.hang) {
      // Waiting releases the mutex, so later requests are still recorded meanwhile.
      std::unique_lock lock(lock_);
      changed_.wait(lock, [this] { return closing_; });
    }
    res.status = a.status;
    res.set_content("{}", "application/json");
  });
  // Binding before the thread starts makes the port known to url(); the loop after it returns only
  // once the server is running.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

Receiver::~Receiver() {
  {
    // The flag must be set before the join: a hanging handler waits for it, and the server's
    // thread cannot finish while a handler is still running.
    std::lock_guard lock(lock_);
    closing_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Receiver::url() const { return fmt::format("https://127.0.0.1:{}/api/v0/events", port_); }

std::vector<ReceivedBatch> Receiver::batches() const {
  std::lock_guard lock(lock_);
  return batches_;
}

bool Receiver::wait_for(size_t count, std::chrono::milliseconds limit) const {
  // The result is the condition itself: false means the limit passed with fewer batches.
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, limit, [&] { return batches_.size() >= count; });
}

namespace {

struct Sink : log::Sink {
  explicit Sink(std::shared_ptr<std::pair<std::mutex, std::vector<std::string>>> s)
      : log::Sink(log::Filter::parse("debug")), store(std::move(s)) {}
  void write(const log::Event& e) override {
    if (e.target != "dividavido_zavozaduzo::analytics") return;
    std::lock_guard lock(store->first);
    store->second.push_back(e.message);
  }
  std::shared_ptr<std::pair<std::mutex, std::vector<std::string>>> store;
};

}  // namespace

AnalyticsLog::AnalyticsLog() : store(std::make_shared<std::pair<std::mutex, std::vector<std::string>>>()) {
  log::reset_for_tests();
  std::vector<std::unique_ptr<log::Sink>> sinks;
  sinks.push_back(std::make_unique<Sink>(store));
  EXPECT_TRUE(log::install(std::move(sinks)));
}

AnalyticsLog::~AnalyticsLog() { log::reset_for_tests(); }

std::vector<std::string> AnalyticsLog::lines() const {
  std::lock_guard lock(store->first);
  return store->second;
}

bool AnalyticsLog::has(const std::string& line) const {
  for (const auto& l : lines())
    if (l == line) return true;
  return false;
}

AnalyticsHarness::AnalyticsHarness(const std::string& url, bool trust_test_ca) {
  analytics::reset_for_tests();
  // Must come before the start below, so that the client finds the CA from its first request.
  if (trust_test_ca) set_setting(kExtraCaBundleKey, TestPki::get().ca_cert.string());
  start_analytics(app(), {kTestKey, url});
}

AnalyticsHarness::~AnalyticsHarness() {
  analytics::reset_for_tests();
  analytics::set_clock_for_tests(nullptr);
}

void AnalyticsHarness::set_setting(const std::string& key, const nlohmann::json& value) {
  auto store = open_config_store(app());
  // A fatal assertion leaves only this function; the caller carries on with the failure recorded.
  ASSERT_TRUE(store.has_value());
  (*store)->set(key, value);
}

std::optional<nlohmann::json> AnalyticsHarness::setting(const std::string& key) {
  auto store = open_config_store(app());
  if (!store) return std::nullopt;
  return (*store)->get(key);
}

// Reads the file on disk instead of asking the store, so tests see what was really written.
nlohmann::json AnalyticsHarness::settings_file() const {
  return nlohmann::json::parse(read_file(h.config_file()), nullptr, false);
}

}  // namespace dz::test
