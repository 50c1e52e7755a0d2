// One running instance per user: a lock file and a Unix socket in the runtime folder. A later
// launch hands its arguments and working directory to the running one and ends. Works before
// (and without) GTK, so console launches on a machine without a display go through it too. Its
// own library (libc, fmt and the JSON header only): the launcher links it without GTK or WebKit.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.hpp"

namespace dz::shell {

namespace fs = std::filesystem;

struct Launch {
  std::vector<std::string> argv;  // program path first
  std::string cwd;
};

// The arguments as a launch from `cwd` would hand them over: a relative path becomes absolute
// against `cwd`, since the running instance has a working directory of its own. Flags ("-..."),
// addresses with a scheme ("dividavido://...") and absolute paths stay as they are; so does the
// program path (argv[0]). Symbolic links in the folder are resolved, the file name is kept.
std::vector<std::string> absolute_path_arguments(const std::vector<std::string>& argv, const fs::path& cwd);

// The message on the socket: a 4-byte big-endian length, then {"argv": [...], "cwd": "..."}.
std::string encode_launch(const Launch& launch);
Result<Launch> decode_launch(std::string_view body);
inline constexpr size_t kMaxLaunchMessage = 1 << 20;

// $XDG_RUNTIME_DIR/<identifier>, or a per-user folder in /tmp when the runtime folder is unset.
Result<fs::path> instance_folder(std::string_view identifier);

class SingleInstance {
 public:
  using OnLaunch = std::function<void(Launch)>;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts answering later launches on the thread "single-instance"; `on_launch` runs there.
  void serve(OnLaunch on_launch);
  // Stops answering and gives up the lock, so that a relaunched program can take it.
  void release();
  // Stops answering but keeps the lock: an ending program takes no launch it could not serve,
  // and a new launch waits for the lock instead of becoming a second primary instance.
  void stop_serving();
  const fs::path& socket_path() const { return socket_path_; }
  // Just before exec: leaves the lock and the listening socket open across it and names them in
  // kInheritedInstanceVariable, so the program exec'd in this process goes on as the primary
  // instance without a moment in which another launch could take the lock.
  Result<> keep_across_exec();

 private:
  friend struct InstanceAcquirer;
  friend std::unique_ptr<SingleInstance> adopt_inherited_instance(const fs::path& folder);
  SingleInstance(int lock_fd, int listen_fd, fs::path socket_path);
  void accept_loop();
  void handle(int fd);

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  fs::path socket_path_;
  OnLaunch on_launch_;
  std::thread thread_;
};

struct AcquireOutcome {
  std::unique_ptr<SingleInstance> primary;  // set when this process is the first instance
  bool handed_over = false;                 // true when a running instance took the launch
};

// "LOCK_FD,SOCKET_FD", set by keep_across_exec for the program that follows in the same process.
inline constexpr const char* kInheritedInstanceVariable = "DZ_INSTANCE_FDS";

// The instance a launcher handed on through exec. The variable is removed, so no child inherits
// it; nothing when it is unset or does not name this folder's held lock and listening socket.
// Call before any thread starts (it changes the environment).
std::unique_ptr<SingleInstance> adopt_inherited_instance(const fs::path& folder);

// Takes the instance lock in `folder` (created with mode 0700), or hands `launch` to the running
// instance, waiting at most `timeout` for it to listen.
Result<AcquireOutcome> acquire_single_instance(const fs::path& folder, const Launch& launch,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace dz::shell
