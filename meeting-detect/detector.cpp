// One detection pass and the detector loop with its debounce.
#include "meeting-detect/detector.hpp"

#include <algorithm>

#include "meeting-detect/window_title.hpp"

namespace dz::meeting {
namespace {

using std::chrono::milliseconds;

bool same_path_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_browser(const MicrophoneUser& u) { return classify_meeting_app(u) == MeetingAppKind::Browser; }

class SteadyClock final : public DetectorClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  Wake wait_for_stop(const Receiver<Empty>& stop, time_point deadline) override {
    std::optional<Empty> msg;
    // A closed channel counts as a stop just like a message, so dropping the sending side is
    // enough to end the detector.
    return stop.receive_until(deadline, msg) == Receiver<Empty>::Wait::Timeout ? Wake::Timeout : Wake::Stop;
  }
};

}  // namespace

std::string_view meeting_source_text(MeetingSource source) {
  switch (source) {
    case MeetingSource::Zoom:
      return "zoom";
    case MeetingSource::Teams:
      return "teams";
    case MeetingSource::Meet:
      return "meet";
  }
  return "meet";
}

std::shared_ptr<DetectorClock> steady_detector_clock() { return std::make_shared<SteadyClock>(); }

std::vector<MicrophoneUser> attach_browser_pids(std::vector<MicrophoneUser> users, MeetingSystem& system) {
  const bool wanted = std::any_of(users.begin(), users.end(),
                                  [](const MicrophoneUser& u) { return u.executable_path && is_browser(u); });
  // Without a browser that has a path, the process snapshot is not taken at all.
  if (!wanted) return users;
  const auto snapshot = system.processes();
  std::vector<MicrophoneUser> out;
  out.reserve(users.size());
  for (auto& u : users) {
    if (!(u.executable_path && is_browser(u))) {
      out.push_back(std::move(u));
      continue;
    }
    bool matched = false;
    for (const auto& p : snapshot) {
      if (!p.executable_path || !same_path_ignoring_ascii_case(*p.executable_path, *u.executable_path)) continue;
      // Copied, not moved, because the same user may match further processes: one browser with
      // three processes of its path becomes three entries.
      MicrophoneUser copy = u;
      copy.pid = p.pid;
      out.push_back(std::move(copy));
      matched = true;
    }
    // A browser with no matching process is kept without a new pid, so it still counts as using
    // the microphone.
    if (!matched) out.push_back(std::move(u));
  }
  return out;
}

MeetingDetectionResult detect_meeting_once(MeetingSystem& system, bool scan_titles) {
  MeetingDetectionResult r;
  auto users = system.microphone_users();
  if (users.empty()) return r;
  users = attach_browser_pids(std::move(users), system);
  std::vector<std::optional<MeetingAppKind>> kinds;
  kinds.reserve(users.size());
  // Computed after the pids are attached, so kinds[i] belongs to users[i]; the browser selection
  // below relies on that.
  for (const auto& u : users) kinds.push_back(classify_meeting_app(u));
  auto any = [&](MeetingAppKind k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };
  // Set before the early returns, because the loop needs it even when Zoom or Teams is found.
  r.browser_on_mic = any(MeetingAppKind::Browser);
  r.mic_busy = true;
  if (any(MeetingAppKind::Zoom)) {
    r.active = true;
    r.source = MeetingSource::Zoom;
    return r;
  }
  if (any(MeetingAppKind::Teams)) {
    r.active = true;
    r.source = MeetingSource::Teams;
    return r;
  }
  // A browser on the microphone without a title scan reads as busy but not active.
  if (!scan_titles || !r.browser_on_mic) return r;
  std::vector<MicrophoneUser> browsers;
  for (size_t i = 0; i < users.size(); ++i) {
    if (kinds[i] == MeetingAppKind::Browser) browsers.push_back(users[i]);
  }
  if (is_meeting_window_title(system, browsers)) {
    r.active = true;
    r.source = MeetingSource::Meet;
  }
  return r;
}

void run_meeting_detector(MeetingDetectorConfig config) {
  std::shared_ptr<MeetingSystem> system = config.system;
  if (!system) system = make_linux_meeting_system();
  std::shared_ptr<DetectorClock> clock = config.clock ? config.clock : steady_detector_clock();
  using time_point = DetectorClock::time_point;

  const milliseconds interval = std::max(config.poll_interval, milliseconds(50));
  // The quicker 150 ms recheck is used only when it does not lengthen the wait: an interval of 100
  // ms stays at 100.
  const bool fast = interval >= milliseconds(150);
  std::optional<MeetingState> reported;
  // A plain flag rather than std::optional: g++ 12 warns falsely about an optional of this at -O2.
  bool has_pending = false;
  MeetingState pending_state;
  time_point pending_since{};
  // Set once Meet has been reported. From then on titles are not scanned, and Meet holds while a
  // browser stays on the microphone, so changing the tab or title does not end it.
  bool keep_meet = false;
  bool scan_next = true;
  std::optional<time_point> last_scan;
  bool previous_busy = false;

  auto send = [&](const MeetingState& s) {
    // A failed send means the receiver is gone, and each caller leaves the loop on it.
    if (!config.events.send(s)) return false;
    reported = s;
    has_pending = false;
    keep_meet = s.active && (s.source == MeetingSource::Meet || keep_meet);
    return true;
  };

  for (;;) {
    MeetingDetectionResult pass;
    if (keep_meet) {
      pass = detect_meeting_once(*system, false);
    } else if (scan_next) {
      pass = detect_meeting_once(*system, true);
      last_scan = clock->now();
    } else {
      // In the steady state titles are scanned at most about once a second, though the microphone
      // is polled on every pass.
      const bool due = !last_scan || clock->now() - *last_scan >= std::chrono::seconds(1);
      pass = detect_meeting_once(*system, due);
      if (due) last_scan = clock->now();
    }
    keep_meet = keep_meet && pass.mic_busy && pass.browser_on_mic;
    // While Meet is held it overrides the pass, even one that found Zoom or Teams.
    const MeetingState observed =
        keep_meet ? MeetingState{true, MeetingSource::Meet} : MeetingState{pass.active, pass.source};
    const time_point now = clock->now();

    // The first observation is sent at once without debounce, even when inactive, so the receiver
    // gets a starting state.
    if (!reported) {
      if (!send(observed)) break;
    } else if (observed == *reported) {
      has_pending = false;
    } else if (!has_pending || !(pending_state == observed)) {
      has_pending = true;
      pending_state = observed;
      pending_since = now;
    } else {
      // An end is held back longer while the microphone is still busy: 5 s by default, against 600
      // ms once it is free. With the default 400 ms for a start and rechecks every 150 ms, a
      // meeting first seen at 0 is reported at about 450 ms.
      const milliseconds debounce =
          observed.active ? config.activate_debounce : config.deactivate_debounce[pass.mic_busy ? 1 : 0];
      if (now - pending_since >= debounce && !send(observed)) break;
    }

    // A pending change forces a title scan on the next pass. Without it, an unscanned pass would
    // read a pending Meet as inactive and discard it. A change in microphone use also triggers a
    // scan.
    scan_next = has_pending || pass.mic_busy != previous_busy;
    previous_busy = pass.mic_busy;
    const milliseconds wait = scan_next && fast ? milliseconds(150) : interval;
    if (clock->wait_for_stop(config.stop, clock->now() + wait) == DetectorClock::Wake::Stop) break;
  }
  // Closes the event channel so the receiver sees the end once it has drained the queue; after the
  // next line, sends on the stop channel fail.
  config.events.reset();
  config.stop.reset();
}

}  // namespace dz::meeting
