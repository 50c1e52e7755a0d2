// The global-shortcut plugin on a headless app with a "main" window, and the presses and releases
// it reports to that window; the X11 and the portal tests share it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "shell/headless.hpp"
#include "shell/plugins/plugins.hpp"

namespace dz::test {

struct ShortcutHarness {
  shell::HeadlessHost* host = nullptr;
  std::unique_ptr<shell::App> app;
  ShortcutHarness() {
    auto h = std::make_unique<shell::HeadlessHost>();
    host = h.get();
    (void)host->create_window({.label = "main"});
    app = std::make_unique<shell::App>(std::move(h), shell::AppPaths{});
    shell::plugins::register_global_shortcut_plugin(*app);
  }
  shell::CallResult call(const std::string& cmd, shell::Json args = shell::Json::object()) {
    return shell::call(*app, "plugin:global-shortcut|" + cmd, std::move(args), "main");
  }
  // "<shortcut> Pressed" and "<shortcut> Released", in the order they came.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& e : host->events_named("global-shortcut")) {
      EXPECT_EQ(e.label, "main");
      out.push_back(e.payload["shortcut"].get<std::string>() + " " + e.payload["state"].get<std::string>());
    }
    return out;
  }
  bool wait_for_states(size_t n) const {
    return host->wait_for(
        [&](const std::vector<shell::RecordedEvent>& all) {
          return size_t(std::count_if(all.begin(), all.end(),
                                      [](const auto& e) { return e.event == "global-shortcut"; })) >= n;
        },
        std::chrono::seconds(5));
  }
};

}  // namespace dz::test
