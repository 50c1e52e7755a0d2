// A headless application with the phone endpoint, the real transcription server beside the
// build's programs, and a settings file of its own; the endpoint listens on 127.0.0.1 only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/headless.hpp"
#include "src/handoff/runtime.hpp"
#include "src/server/state.hpp"
#include "test_phone.hpp"

namespace dz::test {

namespace fs = std::filesystem;

class HandoffHarness {
 public:
  explicit HandoffHarness(server::ServerStateOptions options = {});
  ~HandoffHarness();

  shell::CallResult call(const std::string& command, json args = json::object(),
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Starts the endpoint; answers the status.
  json start();
  p2p::Address address() const;
  std::string endpoint_id() const;
  std::vector<json> events(const std::string& name) const;
  // Waits until `count` events of that name arrived.
  bool wait_events(const std::string& name, std::size_t count,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::optional<json> setting(const std::string& key) const;
  void set_setting(const std::string& key, json value, bool save = true);
  std::string settings_file() const;
  fs::path staging() const;
  std::vector<fs::path> staged_files() const;
  // A paired phone: its credential and id.
  struct Paired {
    std::string credential;
    std::string device_id;
  };
  Paired pair(const std::string& name = "Test phone");

  std::vector<json> request(const json& header, std::string_view audio = {}) {
    return phone_request(address(), endpoint_id(), header, audio);
  }

  fs::path dir;
  shell::HeadlessHost* host = nullptr;
  std::unique_ptr<shell::App> app;
  std::shared_ptr<server::ServerState> state;
};

std::string random_credential();
std::string types_of(const std::vector<json>& events);
std::string read_bytes(const fs::path& path);

}  // namespace dz::test
