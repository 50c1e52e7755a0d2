// Keep-awake holds by tag. The "keepawake" worker thread owns the power request; the commands
// change the table and tell the worker the combined wish, in the order the table changed.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keepawake/inhibitor.hpp"
#include "shell/app.hpp"

namespace dz {

struct Flags {
  bool display = false;
  bool idle = false;
  static Result<Flags> from_json(const shell::Json& j);
};

class KeepAwake {
 public:
  struct Command {
    bool hold = false;  // false: release
    bool display = false;
    bool idle = false;
  };

  // Starts the worker with the given power seam (D-Bus in the program).
  static Result<std::shared_ptr<KeepAwake>> create(std::unique_ptr<keepawake::Inhibitor> inhibitor);
  ~KeepAwake();

  void start(const std::string& tag, Flags flags);
  void stop(const std::string& tag);

 private:
  struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Command> queue;
    bool closed = false;
  };
  explicit KeepAwake(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  // Called with the table's lock held.
  void apply_keepawake_flags();
  static void keepawake_worker(std::shared_ptr<Channel> channel, std::unique_ptr<keepawake::Inhibitor> inhibitor);

  std::mutex holds_mutex_;
  std::map<std::string, Flags> holds_;
  std::shared_ptr<Channel> channel_;
};

// Registers KeepAwake with the app (builder step); a failure to start the worker is fatal.
Result<> register_keepawake(shell::App& app);

}  // namespace dz
