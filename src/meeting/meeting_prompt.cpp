// The meeting prompt's runtime, its thread, its window and its commands.
#include "src/meeting/meeting_prompt.hpp"

#include <pthread.h>

#include <future>
#include <limits>
#include <system_error>

#include "platform/log.hpp"
#include "src/core/dispatch.hpp"
#include "src/core/overlay_window.hpp"
#include "src/recording/recording_events.hpp"
#include "src/settings/config.hpp"

namespace dz {

namespace {

// Detects meetings on background threads and shows, retargets or hides a small prompt window to
// match. The detector thread sends reports through a channel to the prompt thread, which updates
// the shared runtime under its mutex and posts the window work to the main thread. Commands,
// recording events and the settings switch change the same fields: detected_source is what was
// last reported, shown_source what the prompt stands for, and suppressed keeps it away until that
// meeting ends. The runtime must be registered first, because the other functions look it up in
// the app. Window work is done after the mutex is released.
constexpr const char* kMeetingPromptTarget = "dividavido_zavozaduzo::meeting_prompt";
constexpr const char* kNoRuntime = "meeting prompt runtime is not initialized";
using namespace std::chrono_literals;
using meeting::Empty;
using meeting::MeetingState;
using shell::Json;

std::string source_text(const std::optional<MeetingSource>& s) {
  return s ? std::string(meeting::meeting_source_text(*s)) : std::string("none");
}

Json source_payload(MeetingSource s) { return Json{{"source", meeting::meeting_source_text(s)}}; }

shell::WindowSpec prompt_spec(shell::App& app) {
  shell::WindowSpec spec = overlay_window_spec(app, kMeetingPromptLabel, "index.html?window=meeting-prompt",
                                               kMeetingPromptWidth, kMeetingPromptHeight);
  // Stays hidden until the page calls meeting_prompt_ready, which places the window before showing
  // it.
  spec.visible = false;
  // The callback outlives this function, so it keeps a pointer to the app and not a reference to
  // the local parameter.
  shell::App* a = &app;
  spec.on_page_loaded = [a](const std::string&, const std::string& url) { on_meeting_prompt_page_load(*a, url); };
  return spec;
}

// Runs `fn` on the main thread for the prompt thread and waits for it, giving up once detection is
// switched off or the program ends: the main thread may be the one that is waiting for us then.
// A `fn` that runs after detection was switched off does nothing.
void on_main_unless_stopped(shell::App& app, const std::shared_ptr<std::atomic<bool>>& stopped,
                            std::function<void()> fn) {
  // Shared with the posted closure: the wait below can give up first, and the closure must still
  // have a live promise to fulfil when it runs.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  app.post_to_main([stopped, done, fn = std::move(fn)] {
    // The flag is read on the main thread, which is also where it is set, so a switch-off cannot
    // slip in between this check and the call.
    if (!*stopped) fn();
    // Fulfilled even when the work was skipped, otherwise the prompt thread would wait for
    // nothing.
    done->set_value();
  });
  // Waits in slices of 200 ms so that a stop or a shutdown is noticed even if the main thread
  // never gets to the closure.
  while (finished.wait_for(200ms) != std::future_status::ready) {
    if (*stopped || app.shutting_down()) return;
  }
}

// Steps 3 and 4 of a showing, on the main thread. A window made here is shown by its page once
// the card is drawn and measured (meeting_prompt_ready), not empty before that.
Result<> show_on_main(shell::App& app, MeetingSource source) {
  auto made = ensure_meeting_prompt_window(app);
  if (!made) return std::unexpected(made.error());
  if (*made) return {};
  // Placed before it is shown, so that it does not appear at its previous position first.
  if (auto r = position_meeting_prompt(app); !r) return r;
  if (auto r = app.host().window_op(kMeetingPromptLabel, shell::WindowOp::Show); !r) return r;
  // The page of an existing window may still display an earlier source, so it is told the current
  // one.
  return emit_meeting_prompt_state(app, source);
}

void show_meeting_prompt(shell::App& app, MeetingSource source, const std::shared_ptr<std::atomic<bool>>& stopped) {
  // The setting may have been switched off by another program editing the file.
  if (!is_meeting_detection_enabled(app)) return;
  DZ_DEBUG(kMeetingPromptTarget, "showing meeting prompt source={}", source_text(source));
  // The source is captured by value because the closure may run after this function has given up
  // waiting and returned.
  on_main_unless_stopped(app, stopped, [&app, source] {
    if (auto r = show_on_main(app, source); !r)
      DZ_ERROR(kMeetingPromptTarget, "could not show meeting prompt: {}", r.error().message());
  });
}

// What one report of the detector changes: the prompt shown, shown for another source, or hidden.
void act_on_report(shell::App& app, MeetingPromptRuntime& rt, const MeetingState& report,
                   const std::shared_ptr<std::atomic<bool>>& stopped) {
  if (report.active) {
    // -1: no source. Plain ints: g++ 12 warns falsely about optionals assigned under the lock.
    int before = -1, after = -1;
    {
      // Only the fields are handled under this lock. Waiting for the main thread while holding it
      // could deadlock, as the main thread takes the same mutex in the commands and in
      // stop_meeting_detector.
      std::lock_guard lock(rt.mutex);
      // Switched off since the report came: the switch cleared the fields, which stay clear.
      if (*stopped) return;
      rt.detected_source = report.source;
      // Suppression outlasts the recording: when the count drops back to 0 the prompt stays away
      // until an inactive report or a switch-off clears it.
      if (rt.active_recordings != 0) rt.suppressed = true;
      // For example, with a source of value 1 already shown, an unsuppressed report of it gives
      // before 1 and after 1, and nothing happens. If suppression has been set, after is -1 and
      // the prompt is hidden.
      after = !report.source || rt.suppressed ? -1 : int(*report.source);
      before = rt.shown_source ? int(*rt.shown_source) : -1;
      rt.shown_source = after < 0 ? std::nullopt : std::optional<MeetingSource>(MeetingSource(after));
    }
    if (after == before) return;
    if (after < 0) {
      // Reached when the prompt was shown and the report now has no source or is suppressed.
      on_main_unless_stopped(app, stopped, [&app] { hide_meeting_prompt(app); });
    } else {
      show_meeting_prompt(app, MeetingSource(after), stopped);
    }
    return;
  }
  bool was_shown = false;
  {
    std::lock_guard lock(rt.mutex);
    if (*stopped) return;
    rt.detected_source.reset();
    // Reads and clears in one step, so the hide below is posted only if a prompt was really up.
    was_shown = std::exchange(rt.shown_source, std::nullopt).has_value();
    // The meeting is over, so a dismissal or recording that silenced it does not silence the next
    // one.
    rt.suppressed = false;
  }
  if (was_shown) on_main_unless_stopped(app, stopped, [&app] { hide_meeting_prompt(app); });
}

void meeting_prompt_loop(shell::App& app, std::shared_ptr<MeetingPromptRuntime> rt, meeting::Receiver<Empty> own_stop,
                         std::shared_ptr<std::atomic<bool>> stopped,
                         std::function<void(meeting::MeetingDetectorConfig)> run_detector) {
  // Linux limits a thread name to 15 characters plus the terminator; this one has 14.
  pthread_setname_np(pthread_self(), "meeting-prompt");
  auto [events_tx, events_rx] = meeting::make_channel<MeetingState>();
  // A second stop channel, separate from own_stop: this loop ends first and then passes the stop
  // on to the detector.
  auto [detector_stop_tx, detector_stop_rx] = meeting::make_channel<Empty>();
  meeting::MeetingDetectorConfig config;
  config.events = std::move(events_tx);
  config.stop = std::move(detector_stop_rx);
  config.poll_interval = 500ms;
  config.activate_debounce = 400ms;
  config.deactivate_debounce = {600ms, 5000ms};
  std::thread detector;
  try {
    detector = std::thread(std::move(run_detector), std::move(config));
  } catch (const std::system_error& e) {
    // Without the detector nothing can be reported: the thread ends and detection stays off.
    DZ_ERROR(kMeetingPromptTarget, "could not start the meeting detector: {}", e.what());
    return;
  }

  for (;;) {
    std::optional<Empty> stop;
    // Timeout means that no stop is waiting. A stop message and a closed channel both end the
    // loop.
    if (own_stop.try_receive(stop) != meeting::Receiver<Empty>::Wait::Timeout) break;
    std::optional<MeetingState> report;
    // The wait is bounded so that own_stop is looked at again about every 200 ms even when the
    // detector has nothing to report.
    const auto got = events_rx.receive_until(std::chrono::steady_clock::now() + 200ms, report);
    if (got == meeting::Receiver<MeetingState>::Wait::Timeout) continue;
    // The sending end is gone, so no further report can come.
    if (got == meeting::Receiver<MeetingState>::Wait::Closed) break;
    DZ_DEBUG(kMeetingPromptTarget, "meeting detector state changed recording={} source={}", report->active,
             source_text(report->source));
    act_on_report(app, *rt, *report, stopped);
    // Counted after act_on_report returns, so whoever waits on the counter also sees the fields it
    // changed.
    ++rt->handled;
  }
  // Sent on every way out of the loop. The join must follow, because destroying a thread object
  // that is still joinable terminates the program.
  detector_stop_tx.send(Empty{});
  detector.join();
}

}  // namespace

// The work area is in physical pixels while width and margin are logical, so only the latter are
// scaled. With a work area at 0,0 that is 1920 wide and scale 1, x is 1920 - 340 = 1580 and y is
// 20. At scale 2 and 3840 wide, x is 3840 - 680 = 3160 and y is 40.
std::pair<int32_t, int32_t> meeting_prompt_position(const shell::MonitorInfo& m) {
  const auto work = m.work_area();
  // In doubles from the start: x + width can pass the range of int.
  const double x = double(work.x) + double(work.width) - (kMeetingPromptWidth + kMeetingPromptMargin) * m.scale;
  const double y = double(work.y) + kMeetingPromptMargin * m.scale;
  return {saturate_to_int32(x), saturate_to_int32(y)};
}

// Counts as off when the store cannot be opened, the key is absent or its value is not a boolean.
bool is_meeting_detection_enabled(shell::App& app) {
  auto store = open_config_store(app);
  if (!store) return false;
  auto v = (*store)->get(kMeetingDetectionKey);
  return v && v->is_boolean() && v->get<bool>();
}

Result<bool> ensure_meeting_prompt_window(shell::App& app) {
  auto made = ensure_overlay_window(app, prompt_spec(app));
  // Passes on an error, or false for a window that already exists, whose size and position are
  // then left alone.
  if (!made || !*made) return made;
  if (auto r = app.host().set_window_geometry(kMeetingPromptLabel, {0, 0, kMeetingPromptWidth, kMeetingPromptHeight});
      !r)
    return std::unexpected(r.error());
  return true;
}

Result<> fit_meeting_prompt(shell::App& app, double asked) {
  auto rt = app.state<MeetingPromptRuntime>();
  if (!rt) return fail(kNoRuntime);
  auto& host = app.host();
  // Uses the monitor position_meeting_prompt remembered, so the height is fitted to where the
  // prompt is even if the cursor has moved to another screen since. The cursor is asked only when
  // nothing is remembered.
  if (!rt->monitor) {
    auto at_cursor = host.monitor_at_cursor();
    if (!at_cursor) return std::unexpected(at_cursor.error());
    rt->monitor = *at_cursor;
  }
  // The host may report no monitor at all; a default MonitorInfo then stands in.
  const int height = fitted_overlay_height(asked, kMeetingPromptMinHeight, rt->monitor.value_or(shell::MonitorInfo{}),
                                           kMeetingPromptMargin);
  return host.resize_window(kMeetingPromptLabel, kMeetingPromptWidth, height);
}

Result<> position_meeting_prompt(shell::App& app) {
  auto& host = app.host();
  auto monitor = host.monitor_at_cursor();
  if (!monitor) return std::unexpected(monitor.error());
  if (*monitor) {
    // Remembered for fit_meeting_prompt, which may run later with the cursor elsewhere.
    if (auto rt = app.state<MeetingPromptRuntime>()) rt->monitor = **monitor;
    auto [x, y] = meeting_prompt_position(**monitor);
    return host.move_window(kMeetingPromptLabel, x, y);
  }
  // With no monitor under the cursor the prompt goes next to the main window: main at 100,50 puts
  // it at 120,70. Without a main window or its position it stays where it is, which counts as
  // success.
  if (!host.has_window("main")) return {};
  auto pos = host.window_position("main");
  if (!pos) return std::unexpected(pos.error());
  if (!*pos) return {};
  return host.move_window(kMeetingPromptLabel, (*pos)->first + 20, (*pos)->second + 20);
}

void hide_meeting_prompt(shell::App& app) {
  if (app.host().has_window(kMeetingPromptLabel))
    (void)app.host().window_op(kMeetingPromptLabel, shell::WindowOp::Hide);
}

Result<> emit_meeting_prompt_state(shell::App& app, MeetingSource source) {
  app.emit("meeting-prompt-state", source_payload(source));
  return {};
}

Result<std::optional<MeetingSource>> current_meeting_prompt_source(shell::App& app) {
  auto rt = app.state<MeetingPromptRuntime>();
  if (!rt) return fail(kNoRuntime);
  // Copied under the lock because the prompt thread writes the field. An empty value means there
  // is nothing to show; an error means the runtime was not registered.
  std::lock_guard lock(rt->mutex);
  return rt->shown_source;
}

Result<> start_meeting_detector(shell::App& app) {
  auto rt = app.state<MeetingPromptRuntime>();
  if (!rt) return fail(kNoRuntime);
  // Held while the thread starts, so that two starts cannot make two threads.
  std::lock_guard lock(rt->mutex);
  // Starting twice is a success without effect. stop_meeting_detector empties this field, so a
  // start after it makes a new thread.
  if (rt->detector) return {};
  DZ_DEBUG(kMeetingPromptTarget, "starting meeting detector");
  auto [stop_tx, stop_rx] = meeting::make_channel<Empty>();
  // Each start has its own handle and stopped flag, so an earlier thread that is still winding
  // down stays stopped while the new one runs.
  auto handle = std::make_shared<MeetingDetectorHandle>();
  handle->stop = std::move(stop_tx);
  try {
    handle->thread =
        std::thread(meeting_prompt_loop, std::ref(app), rt, std::move(stop_rx), handle->stopped, rt->run_detector);
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  // Stored only once the thread exists; after a failed start the field is still empty and a later
  // call can try again.
  rt->detector = std::move(handle);
  return {};
}

void stop_meeting_detector(shell::App& app) {
  auto rt = app.state<MeetingPromptRuntime>();
  if (!rt) return;
  std::shared_ptr<MeetingDetectorHandle> handle;
  {
    std::lock_guard lock(rt->mutex);
    rt->detected_source.reset();
    rt->shown_source.reset();
    rt->suppressed = false;
    // Taken out of the runtime at once, so that detection can be switched on again before the old
    // thread has been joined.
    handle = std::exchange(rt->detector, nullptr);
    if (handle) {
      // Under the lock: a report the prompt thread takes after this sets none of the fields again.
      *handle->stopped = true;
      // Kept here until joined, so that the shutdown hook can find a thread the worker has not
      // finished with.
      rt->retired.push_back(handle);
    }
  }
  if (handle) {
    // The flag alone only silences the thread's effects; this message is what ends its loop.
    handle->stop.send(Empty{});
    // The prompt thread may be waiting for this (main) thread: it is joined elsewhere.
    app.spawn([rt, handle] {
      // Joined before the lock is taken: the prompt thread may need the same mutex to finish its
      // last report.
      handle->join();
      std::lock_guard lock(rt->mutex);
      std::erase(rt->retired, handle);
    });
  }
  // Done even if no detector was running. A showing still queued for the main thread finds the
  // flag set and cannot bring the window back.
  hide_meeting_prompt(app);
}

void on_meeting_prompt_page_load(shell::App& app, const std::string& url) {
  DZ_DEBUG(kMeetingPromptTarget, "meeting prompt page loaded: {}", url);
  auto source = current_meeting_prompt_source(app);
  // The meeting may have ended or been dismissed while the page was loading.
  if (!source || !*source) hide_meeting_prompt(app);
}

void count_meeting_prompt_recording(shell::App& app) {
  auto rt = app.state<MeetingPromptRuntime>();
  if (!rt) return;
  bool was_shown = false;
  {
    std::lock_guard lock(rt->mutex);
    // Stops at the maximum, since wrapping to 0 would read as no recording running.
    if (rt->active_recordings != std::numeric_limits<uint32_t>::max()) ++rt->active_recordings;
    // If no meeting is detected yet, act_on_report sets the suppression when one is reported
    // during the recording.
    if (rt->detected_source) rt->suppressed = true;
    was_shown = std::exchange(rt->shown_source, std::nullopt).has_value();
  }
  if (was_shown) hide_meeting_prompt(app);
}

void release_meeting_prompt_recording(shell::App& app) {
  auto rt = app.state<MeetingPromptRuntime>();
  if (!rt) return;
  std::lock_guard lock(rt->mutex);
  // An end without a counted start leaves 0 instead of wrapping. The suppression is not lifted
  // here, so the end of a recording does not bring the prompt back for the same meeting.
  if (rt->active_recordings != 0) --rt->active_recordings;
}

void register_meeting_prompt(shell::App& app) {
  auto rt = app.manage(std::make_shared<MeetingPromptRuntime>());
  register_overlay_fit(app, kMeetingPromptLabel, fit_meeting_prompt);
  // Every event other than started is taken as the end of a recording.
  recording::listen_to_recordings(app, [&app](recording::RecordingEvent event) {
    if (event == recording::RecordingEvent::started)
      count_meeting_prompt_recording(app);
    else
      release_meeting_prompt_recording(app);
  });
  // At the end the prompt threads are stopped and joined; they never wait for the main thread once
  // stopped, so joining here cannot hang.
  app.on_shutdown([&app, rt] {
    // Comes first because it moves the running handle, if there is one, into the retired list
    // copied below.
    stop_meeting_detector(app);
    std::vector<std::shared_ptr<MeetingDetectorHandle>> left;
    {
      std::lock_guard lock(rt->mutex);
      // Copied so that the joins happen without the lock, which the worker needs to erase its
      // handle. Both may join the same handle: its own mutex makes the second find nothing left to
      // join.
      left = rt->retired;
    }
    for (auto& h : left) h->join();
  });
}

void init_meeting_prompt(shell::App& app) {
  if (!is_meeting_detection_enabled(app)) return;
  if (auto r = start_meeting_detector(app); !r)
    DZ_ERROR(kMeetingPromptTarget, "could not initialize meeting prompt: {}", r.error().message());
}

void init_meeting_prompt_window(shell::App& app) {
  if (!is_meeting_detection_enabled(app)) return;
  if (auto r = ensure_meeting_prompt_window(app); !r)
    DZ_ERROR(kMeetingPromptTarget, "could not make the meeting prompt window: {}", r.error().message());
}

DZ_COMMANDS(register_meeting_prompt_commands) {
  table.sync("meeting_prompt_ready", [](cmd::App& app, const cmd::Args&, const shell::Invocation& call) -> cmd::Reply {
    auto source = current_meeting_prompt_source(app);
    if (!source) return cmd::text_error(source.error());
    auto& host = app.host();
    // Nothing is to be shown any more, so the calling window is hidden and the page gets null.
    if (!*source) {
      (void)host.window_op(call.window(), shell::WindowOp::Hide);
      return Json();
    }
    // Same order as in show_on_main: place, show, then send the source.
    if (auto r = position_meeting_prompt(app); !r) return cmd::text_error(r.error());
    if (auto r = host.window_op(kMeetingPromptLabel, shell::WindowOp::Show); !r) return cmd::text_error(r.error());
    if (auto r = emit_meeting_prompt_state(app, **source); !r) return cmd::text_error(r.error());
    return Json();
  });
  table.sync("get_meeting_prompt_state", [](cmd::App& app, const cmd::Args&, const shell::Invocation&) -> cmd::Reply {
    auto source = current_meeting_prompt_source(app);
    if (!source) return cmd::text_error(source.error());
    // The page gets null when no prompt is due.
    return *source ? source_payload(**source) : Json();
  });
  table.sync("dismiss_meeting_prompt", [](cmd::App& app, const cmd::Args&, const shell::Invocation&) -> cmd::Reply {
    auto rt = app.state<MeetingPromptRuntime>();
    if (!rt) return cmd::text_error(kNoRuntime);
    bool was_shown = false;
    {
      std::lock_guard lock(rt->mutex);
      // Without a detected meeting there is nothing to suppress.
      if (rt->detected_source) rt->suppressed = true;
      // A later report of the same meeting finds the suppression set and leaves the prompt hidden.
      was_shown = std::exchange(rt->shown_source, std::nullopt).has_value();
    }
    if (was_shown) hide_meeting_prompt(app);
    return Json();
  });
  table.sync("set_meeting_detection_enabled",
             [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
               DZ_ARG(enabled, bool, "enabled");
               auto store = open_config_store(app);
               if (!store) return cmd::text_error(store.error());
               (*store)->set(kMeetingDetectionKey, enabled);
               // A failed save returns before the detector is started or stopped.
               if (auto r = (*store)->save(); !r) return cmd::text_error(r.error());
               if (enabled) {
                 // The window comes with the first meeting found, or once the main window is idle.
                 if (auto r = start_meeting_detector(app); !r) return cmd::text_error(r.error());
                 return Json();
               }
               stop_meeting_detector(app);
               return Json();
             });
  table.sync("get_meeting_detection_enabled",
             [](cmd::App& app, const cmd::Args&, const shell::Invocation&) -> cmd::Reply {
               return Json(is_meeting_detection_enabled(app));
             });
}

}  // namespace dz
