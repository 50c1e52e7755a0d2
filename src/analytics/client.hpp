// The process's analytics client: what capture fills and delivery drains. Shared by the two
// halves of analytics and by their tests; the rest of the program goes through analytics.hpp.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace dz::analytics {

// The queue drops its oldest events beyond this.
inline constexpr size_t kQueueLimit = 1000;
inline constexpr size_t kBatchSize = 25;
inline constexpr const char* kSdkVersion = "dividavido-transcribe@1.0.0";
inline constexpr const char* kEngineName = "WebKitGTK";

// The "systemProps" values that stay the same for the whole run.
struct SystemInfo {
  std::string app_version;
  std::string os_name;
  std::string os_version;
  std::string locale;
  std::string engine_version;
};

struct AnalyticsClient {
  std::string url;
  std::string key;
  SystemInfo system;

  // One HTTP handle for every batch; a flush holds it for all its requests.
  std::timed_mutex http_lock;
  CURL* http = nullptr;

  std::mutex queue_lock;
  std::deque<nlohmann::json> queue;  // oldest first
};

// Null until start_analytics has made the client.
AnalyticsClient* client();
shell::App* client_app();

// What this machine reports: /etc/os-release, the locale variables, the web view's version.
SystemInfo system_info(const shell::App& app);
// "de_DE.UTF-8" as "de-DE"; unset, "C" and "POSIX" as "en-US".
std::string locale_tag(const std::string& posix_locale);

// ---- seams for tests ----
// The wall clock capture reads; null puts the real one back.
void set_clock_for_tests(std::function<std::chrono::system_clock::time_point()> clock);
// Forgets the client, the application slot and the install-identifier cache (the client is
// otherwise never destroyed).
void reset_for_tests();
std::vector<nlohmann::json> queued_events_for_tests();

}  // namespace dz::analytics
