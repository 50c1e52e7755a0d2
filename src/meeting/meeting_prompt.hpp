// The meeting prompt: the detector's thread and its consumer "meeting-prompt", the small window at
// the top right that offers to record a detected meeting, its commands, and the count of running
// recordings (from the recorder's events) that keeps the prompt away while one records.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "meeting-detect/detector.hpp"
#include "shell/app.hpp"

namespace dz {

using meeting::MeetingSource;

inline constexpr const char* kMeetingPromptLabel = "meeting-prompt";
// The size the window is made with; its page then fits the height to the card (never below the
// smallest height).
inline constexpr int kMeetingPromptWidth = 320;
inline constexpr int kMeetingPromptHeight = 184;
inline constexpr int kMeetingPromptMinHeight = 120;
inline constexpr int kMeetingPromptMargin = 20;
inline constexpr const char* kMeetingDetectionKey = "recording.meetingDetectionEnabled";

// The running prompt thread. `stopped` is set on the main thread when detection is switched off;
// a showing that reaches the main thread after that does nothing.
struct MeetingDetectorHandle {
  meeting::Sender<meeting::Empty> stop;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::mutex join_mutex;
  void join() {
    std::lock_guard lock(join_mutex);
    if (thread.joinable()) thread.join();
  }
};

struct MeetingPromptRuntime {
  std::mutex mutex;
  std::shared_ptr<MeetingDetectorHandle> detector;
  uint32_t active_recordings = 0;
  std::optional<MeetingSource> detected_source;
  std::optional<MeetingSource> shown_source;
  bool suppressed = false;
  // Switched-off prompt threads not yet joined (a worker joins them).
  std::vector<std::shared_ptr<MeetingDetectorHandle>> retired;
  // The monitor the window was last placed on (main thread).
  std::optional<shell::MonitorInfo> monitor;
  // The detector thread's body; tests put a scripted one in.
  std::function<void(meeting::MeetingDetectorConfig)> run_detector = meeting::run_meeting_detector;
  // Reports the prompt thread has acted on, the main thread's part included: tests wait for it.
  std::atomic<uint64_t> handled{0};
};

// Where the prompt goes on a monitor (physical pixels): its right edge 20 logical pixels from the
// work area's right edge, its top 20 logical pixels below the work area's top.
std::pair<int32_t, int32_t> meeting_prompt_position(const shell::MonitorInfo& monitor);

bool is_meeting_detection_enabled(shell::App& app);
// Makes the hidden window unless it exists; true when this call made it.
Result<bool> ensure_meeting_prompt_window(shell::App& app);
// Takes the height the page measured for its card; the top right corner stays where it is.
Result<> fit_meeting_prompt(shell::App& app, double height);
Result<> position_meeting_prompt(shell::App& app);
void hide_meeting_prompt(shell::App& app);
Result<> emit_meeting_prompt_state(shell::App& app, MeetingSource source);
Result<std::optional<MeetingSource>> current_meeting_prompt_source(shell::App& app);
Result<> start_meeting_detector(shell::App& app);
// Switches detection off in the runtime: clears the meeting fields, stops the prompt thread
// without waiting for it on the calling thread, and hides the window.
void stop_meeting_detector(shell::App& app);
void on_meeting_prompt_page_load(shell::App& app, const std::string& url);

// A recording started or ended; `register_meeting_prompt` ties them to the recorder's events.
void count_meeting_prompt_recording(shell::App& app);
void release_meeting_prompt_recording(shell::App& app);

// Setup hook, windowed mode: registers the runtime, then (once the main page is up) starts
// detection when the setting is on. The window is made by the first meeting found or, with
// detection on, once the main window is idle (`init_meeting_prompt_window`).
void register_meeting_prompt(shell::App& app);
void init_meeting_prompt(shell::App& app);
void init_meeting_prompt_window(shell::App& app);

}  // namespace dz
