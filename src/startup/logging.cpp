/*
 * Builds the day's log path from the app's configuration folder and local date, opens that file
 * for appending, and installs a console sink and a JSON sink together. Both sinks take their
 * filter from one environment variable but fall back differently when it gives nothing. Failures
 * travel up as results until init_logging turns them into an exit.
 */
#include "src/startup/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/local_time.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/text/utf8.hpp"

namespace dz {
namespace {

constexpr const char* kLoggingTarget = "dividavido_zavozaduzo::logging";

std::optional<std::string> filter_variable() {
  auto v = platform::env(kLogFilterVar);
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::string local_date() { return platform::local_time_text("%Y-%m-%d"); }

}  // namespace

Result<std::filesystem::path> log_folder_path(const shell::App& app) {
  if (!app.paths().config_dir) return fail("cannot resolve the configuration folder");
  return *app.paths().config_dir;
}

// The date is read on each call, but set-up opens the file once, so a process running past
// midnight keeps writing to the file of its starting day.
Result<std::filesystem::path> log_file_path(const shell::App& app) {
  auto folder = log_folder_path(app);
  if (!folder) return folder;
  return *folder / ("log_" + local_date() + ".txt");
}

std::string console_directives() { return filter_variable().value_or(""); }
std::string file_directives() { return filter_variable().value_or(kDefaultFileDirectives); }

Result<> try_init_logging(const shell::App& app) {
  auto path = log_file_path(app);
  if (!path) return std::unexpected(path.error());
  const std::string file_filter = file_directives();
  // O_APPEND: each line goes down in one write at the end, whoever else writes the file.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // O_CREAT makes the file but not its folder, so a missing configuration folder ends here.
  if (fd < 0) return fail("failed to open file at " + path->string(), errno_error());

  std::vector<std::unique_ptr<log::Sink>> sinks;
  sinks.push_back(log::console_sink(log::Filter::parse(console_directives()), STDOUT_FILENO));
  sinks.push_back(log::json_file_sink(log::Filter::parse(file_filter), fd));
  if (auto r = log::install(std::move(sinks)); !r) {
    ::close(fd);
    return r;
  }
  // Logged only after the install, so that these lines can reach the new sinks.
  DZ_DEBUG(kLoggingTarget, "LEVEL {}", file_filter);
  DZ_DEBUG(kLoggingTarget, "Setup logging to file at {}", path->string());
  return {};
}

void init_logging(const shell::App& app) {
  if (auto r = try_init_logging(app); !r) {
    // Goes straight to stderr because set-up failed and the log cannot be relied on to carry it.
    std::fprintf(stderr, "%s\n", r.error().chain(": ").c_str());
    std::exit(1);
  }
}

}  // namespace dz
