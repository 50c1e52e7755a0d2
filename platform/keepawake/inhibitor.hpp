// The keep-awake seam: a power request held until it is dropped. On Linux the idle/sleep part is
// a logind inhibitor lock and the display part an org.freedesktop.ScreenSaver inhibition; tests
// can use the recording implementation.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "build_identity.hpp"
#include "platform/error.hpp"

namespace dz::keepawake {

inline const std::string kReason = std::string(identity::kProductName) + " is working";
inline constexpr const char* kApplication = identity::kProductName;
inline constexpr const char* kAppId = identity::kIdentifier;

// A request in force; destroying it gives it back.
class PowerRequest {
 public:
  virtual ~PowerRequest() = default;
};

class Inhibitor {
 public:
  virtual ~Inhibitor() = default;
  virtual Result<std::unique_ptr<PowerRequest>> hold(bool display, bool idle) = 0;
};

// Talks to logind on the system bus and to the screen saver on the session bus.
std::unique_ptr<Inhibitor> dbus_inhibitor();

// Writes "hold display=1 idle=0" and "release" lines, in order, into a shared log.
class RecordingInhibitor final : public Inhibitor {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    bool fail_next = false;
    std::vector<std::string> snapshot() {
      std::lock_guard lock(mutex);
      return lines;
    }
  };
  explicit RecordingInhibitor(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  Result<std::unique_ptr<PowerRequest>> hold(bool display, bool idle) override;

 private:
  std::shared_ptr<Log> log_;
};

}  // namespace dz::keepawake
