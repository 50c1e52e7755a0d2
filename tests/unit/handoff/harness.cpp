/*
 * Runs a headless application in a temporary folder of its own, so that a test can play both
 * sides: the window, which sends commands, and the phone, which talks to the endpoint. Commands
 * enter through call(), the window's events are read back from the host, and phone requests use
 * the address and endpoint id that the runtime holds once start() has succeeded. Settings go
 * through the application's own store, while settings_file() shows the bytes on disk. Setup and
 * teardown are ordered, because the window, the staging folder and the server state all hang on
 * the application.
 */
#include "harness.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "shell/store.hpp"
#include "src/core/dispatch.hpp"
#include "src/files/folders.hpp"
#include "src/handoff/pairing_store.hpp"
#include "src/settings/config.hpp"

namespace dz::test {

HandoffHarness::HandoffHarness(server::ServerStateOptions options) {
  char tmpl[] = "/tmp/dz-handoff-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, which is why the template is a local
  // array and not a string literal.
  dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "data");
  auto h = std::make_unique<shell::HeadlessHost>();
  // The raw pointer is taken before ownership moves into the App; it stays valid until app.reset()
  // in the destructor.
  host = h.get();
  shell::AppPaths paths;
  paths.config_dir = dir / "config";
  paths.local_data_dir = dir / "data";
  paths.cache_dir = dir / "cache";
  paths.resource_dir = fs::path(DZ_BINARY_DIR) / "bin";
  app = std::make_unique<shell::App>(std::move(h), paths);
  app->set_dispatcher(cmd::dispatch_command);
  state = app->manage(std::make_shared<server::ServerState>(std::move(options)));
  (void)handoff::handoff_runtime(*app);
  (void)host->create_window({.label = "main"});
  reset_staging_for_tests();
  set_staging_folder(*app);
  ::setenv("PWA_ORIGIN", "http://127.0.0.1:9/pair/", 1);
  // Port 0 lets the system pick a free port, so harnesses running side by side do not collide;
  // address() gives the port really bound.
  set_setting(handoff::kNetworkKey, json{{"listen", {"127.0.0.1:0"}}, {"lan", false}});
}

HandoffHarness::~HandoffHarness() {
  (void)call("handoff_stop");
  app->shutdown_workers();
  {
    // The server goes while the application still exists, and the inner scope releases the lock
    // before app.reset().
    auto guard = state->lock();
    guard.server().reset();
  }
  app.reset();
  reset_staging_for_tests();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

shell::CallResult HandoffHarness::call(const std::string& command, json args, std::chrono::milliseconds timeout) {
  return shell::call(*app, command, std::move(args), "main", timeout);
}

json HandoffHarness::start() {
  auto r = call("handoff_start");
  EXPECT_TRUE(r.ok) << r.value.dump();
  // The flag waits for the store's delayed save: written now, so that byte checks of the file
  // see only what the phone did.
  if (auto store = open_config_store(*app)) (void)(*store)->save();
  return r.value;
}

p2p::Address HandoffHarness::address() const {
  auto rt = handoff::handoff_runtime(*app);
  std::lock_guard lock(rt->lock);
  // Before a start there is no state, and a default address is returned instead of an error.
  return rt->state ? rt->state->addresses.at(0) : p2p::Address{};
}

std::string HandoffHarness::endpoint_id() const {
  auto rt = handoff::handoff_runtime(*app);
  std::lock_guard lock(rt->lock);
  return rt->state ? rt->state->endpoint_id : std::string();
}

std::vector<json> HandoffHarness::events(const std::string& name) const {
  std::vector<json> out;
  for (const auto& e : host->events_named(name))
    if (e.label == "main") out.push_back(e.payload);
  return out;
}

bool HandoffHarness::wait_events(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (events(name).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<json> HandoffHarness::setting(const std::string& key) const {
  auto store = open_config_store(*app);
  if (!store) return std::nullopt;
  return (*store)->get(key);
}

void HandoffHarness::set_setting(const std::string& key, json value, bool save) {
  auto store = open_config_store(*app);
  ASSERT_TRUE(store.has_value());
  (*store)->set(key, std::move(value));
  if (save) {
    ASSERT_TRUE((*store)->save().has_value());
  }
}

std::string HandoffHarness::settings_file() const { return read_bytes(dir / "config" / kConfigFileName); }

fs::path HandoffHarness::staging() const { return staging_folder(); }

std::vector<fs::path> HandoffHarness::staged_files() const {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty list. Directory order is
  // unspecified, hence the sort below.
  for (const auto& e : fs::directory_iterator(staging(), ec)) {
    if (e.path().filename().string().starts_with("phone-")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

HandoffHarness::Paired HandoffHarness::pair(const std::string& name) {
  auto status = call("handoff_status").value;
  const std::string url = status.value("pairingUrl", "");
  // The code is what follows the last colon; the origin has colons of its own, so the search runs
  // from the end.
  const std::string code = url.substr(url.rfind(':') + 1);
  Paired p{random_credential(), ""};
  auto events = request({{"op", "pair"}, {"token", code}, {"deviceToken", p.credential}, {"deviceName", name}});
  EXPECT_EQ(types_of(events), "paired") << (events.empty() ? "" : events[0].dump());
  if (!events.empty()) p.device_id = events[0].value("deviceId", "");
  return p;
}

std::string random_credential() { return handoff::random_hex_token(); }

// Joins the types with spaces, so a test compares a whole exchange with one string such as
// "accepted done"; an event without a type shows as "?".
std::string types_of(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events) out += (out.empty() ? "" : " ") + e.value("type", std::string("?"));
  return out;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace dz::test
