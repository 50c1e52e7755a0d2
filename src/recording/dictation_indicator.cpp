// The dictation indicator window and its commands.
#include "src/recording/dictation_indicator.hpp"

#include "platform/log.hpp"
#include "shell/store.hpp"
#include "src/core/app_info.hpp"
#include "src/core/dispatch.hpp"
#include "src/core/overlay_window.hpp"

namespace dz {

namespace {

// Keeps a small status window in step with the dictation that the front end reports. The shared
// DictationIndicatorRuntime holds the latest payload, the window height and the monitor it was
// placed on, guarded by one mutex. Showing stores the payload first, then creates the window if
// needed, places it, shows it and emits the state to pages. Hiding clears the payload only for the
// matching session. The page reports the height its text needs, and the window is resized and
// moved so that its bottom edge stays put. The runtime has to be registered before the commands
// can work.
constexpr const char* kDictationIndicatorTarget = "dividavido_zavozaduzo::dictation_indicator";
constexpr const char* kEnabledKey = "dictation_indicator_enabled";
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
using shell::Json;

// Opens the settings file on each call. Callers treat a failure differently: reading the switch
// falls back to enabled, while changing it reports the error.
Result<std::shared_ptr<shell::Store>> open_settings(shell::App& app) {
  if (!app.paths().config_dir) return fail("no configuration folder");
  return shell::Store::open(*app.paths().config_dir / "app_config.json");
}

// The result can be null when the runtime was not registered, so callers test it before locking
// its mutex.
std::shared_ptr<DictationIndicatorRuntime> runtime_of(shell::App& app) {
  return app.state<DictationIndicatorRuntime>();
}

shell::WindowSpec indicator_spec(shell::App& app) {
  shell::WindowSpec spec = overlay_window_spec(app, kDictationIndicatorLabel, "index.html?window=dictation-indicator",
                                               kIndicatorWidth, kIndicatorHeight);
  spec.visible = true;  // the page-load handler hides it while no state is stored
  spec.ignore_cursor = true;
  shell::App* a = &app;
  // The handler keeps a plain pointer to the app, so the app must outlive the window.
  spec.on_page_loaded = [a](const std::string&, const std::string& url) { on_dictation_indicator_page_load(*a, url); };
  return spec;
}

// A new window starts at the base height, whatever the one before it had grown to.
Result<> ensure_indicator_window(shell::App& app) {
  auto made = ensure_overlay_window(app, indicator_spec(app));
  if (!made) return std::unexpected(made.error());
  // Only a newly made window resets the height. One that already existed keeps the height its page
  // asked for, and position_dictation_indicator then reads that value.
  if (auto rt = runtime_of(app); rt && *made) {
    std::lock_guard lock(rt->mutex);
    rt->height = kIndicatorHeight;
  }
  return {};
}

}  // namespace

// Accepts an array in the order of `keys` or an object with those names, and collects pointers to
// the values so that both forms share the checks below. The pointers refer into `j`, and nothing
// is copied until those checks.
Result<DictationIndicatorPayload> DictationIndicatorPayload::from_json(const Json& j) {
  const Json* f[4] = {};
  static constexpr const char* keys[4] = {"sessionId", "status", "output", "message"};
  if (j.is_array()) {
    // The last two elements are optional. For example, [7, "recording"] fills slots 0 and 1 and
    // leaves output and message unset.
    if (j.size() < 2 || j.size() > 4) {
      return fail(
          fmt::format("invalid length {}, expected struct DictationIndicatorPayload with 4 elements", j.size()));
    }
    for (size_t i = 0; i < j.size(); ++i) f[i] = &j[i];
  } else if (j.is_object()) {
    for (size_t i = 0; i < 4; ++i) {
      auto it = j.find(keys[i]);
      if (it != j.end()) f[i] = &*it;
    }
    if (!f[0]) return fail("missing field `sessionId`");
    if (!f[1]) return fail("missing field `status`");
  } else {
    return fail("invalid type: expected struct DictationIndicatorPayload");
  }
  // The second test admits a non-negative number that the parser stored as signed. So 7 passes in
  // either form, while -1 and 7.0 are refused.
  if (!f[0]->is_number_unsigned() && !(f[0]->is_number_integer() && f[0]->get<int64_t>() >= 0)) {
    return fail("invalid value: expected a non-negative integer for `sessionId`");
  }
  if (!f[1]->is_string()) return fail("invalid type: expected a string for `status`");
  DictationIndicatorPayload p;
  p.session_id = f[0]->get<uint64_t>();
  p.status = f[1]->get<std::string>();
  // An absent field and an explicit null both leave the optional unset, but an empty string counts
  // as a value.
  for (int i : {2, 3}) {
    if (!f[i] || f[i]->is_null()) continue;
    if (!f[i]->is_string()) return fail(fmt::format("invalid type: expected a string for `{}`", keys[i]));
    (i == 2 ? p.output : p.message) = f[i]->get<std::string>();
  }
  return p;
}

// Unset optionals are written as null rather than left out, which from_json reads back as unset.
Json DictationIndicatorPayload::to_json() const {
  Json j = Json::object();
  j["sessionId"] = session_id;
  j["status"] = status;
  j["output"] = output ? Json(*output) : Json();
  j["message"] = message ? Json(*message) : Json();
  return j;
}

// With a work area of 1920x1040 at the origin and scale 1, the default height gives x = (1920 -
// 280) / 2 = 820 and y = 1040 - 80 - 48 = 912. At scale 2 and 3840x2080 the result is 1640 and
// 1824, the same place on the screen in physical pixels.
std::pair<int32_t, int32_t> dictation_indicator_position(const shell::MonitorInfo& m, int height) {
  const double s = m.scale;
  const auto work = m.work_area();
  // The work area is in physical pixels, so each logical size is multiplied by the scale before it
  // is subtracted. The area's own origin is added for monitors that do not start at 0,0.
  const double x = work.x + (work.width - kIndicatorWidth * s) / 2.0;
  const double y = double(work.y) + work.height - height * s - kIndicatorBottomGap * s;
  return {saturate_to_int32(x), saturate_to_int32(y)};
}

bool is_dictation_indicator_enabled(shell::App& app) {
  auto store = open_settings(app);
  if (!store) return true;
  auto v = (*store)->get(kEnabledKey);
  // Only a stored boolean false disables the indicator. An unopenable store, a missing key or a
  // value of another type all count as enabled.
  return !(v && v->is_boolean() && !v->get<bool>());
}

// Prefers the monitor under the pointer and otherwise uses the main window's position. Finding
// neither is a success that leaves the indicator where it is; only a failed query or move is an
// error.
Result<> position_dictation_indicator(shell::App& app) {
  auto& host = app.host();
  auto monitor = host.monitor_at_cursor();
  if (!monitor) return std::unexpected(monitor.error());
  if (*monitor) {
    int height = kIndicatorHeight;
    if (auto rt = runtime_of(app)) {
      std::lock_guard lock(rt->mutex);
      // Remembered so that a later fit keeps the window on this monitor even if the pointer has
      // moved to another one.
      rt->monitor = **monitor;
      height = rt->height;
    }
    auto [x, y] = dictation_indicator_position(**monitor, height);
    return host.move_window(kDictationIndicatorLabel, x, y);
  }
  // Without a monitor there is no work area to centre in, so the indicator goes to the main
  // window's own coordinates.
  if (!host.has_window("main")) return {};
  auto pos = host.window_position("main");
  if (!pos) return std::unexpected(pos.error());
  if (!*pos) return {};
  return host.move_window(kDictationIndicatorLabel, (*pos)->first, (*pos)->second);
}

// The window comes first, because creating it resets the stored height that the placement then
// uses.
Result<> create_dictation_indicator_window(shell::App& app) {
  if (auto r = ensure_indicator_window(app); !r) return r;
  return position_dictation_indicator(app);
}

// The window is created visible, so this is what hides it when it was made ahead of any dictation.
// When the show command creates it, the payload is already stored and the window stays up.
void on_dictation_indicator_page_load(shell::App& app, const std::string& url) {
  DZ_INFO(kDictationIndicatorTarget, "Dictation indicator page loaded: {}", url);
  auto rt = runtime_of(app);
  bool stored = false;
  if (rt) {
    std::lock_guard lock(rt->mutex);
    stored = rt->state.has_value();
  }
  if (!stored) (void)app.host().window_op(kDictationIndicatorLabel, shell::WindowOp::Hide);
}

// Works on the monitor remembered by the last placement. The new height is stored for later
// placements before the window is resized.
Result<> fit_dictation_indicator(shell::App& app, double asked) {
  auto rt = runtime_of(app);
  if (!rt) return fail("dictation indicator runtime is not initialized");
  auto& host = app.host();
  std::optional<shell::MonitorInfo> monitor;
  {
    std::lock_guard lock(rt->mutex);
    // Copied out so that the mutex is not held during the host calls below.
    monitor = rt->monitor;
  }
  // Nothing was placed on a monitor yet, so the one under the pointer is used for this fit only
  // and is not remembered.
  if (!monitor) {
    auto at_cursor = host.monitor_at_cursor();
    if (!at_cursor) return std::unexpected(at_cursor.error());
    monitor = *at_cursor;
  }
  const int height =
      fitted_overlay_height(asked, kIndicatorHeight, monitor.value_or(shell::MonitorInfo{}), kIndicatorBottomGap);
  {
    std::lock_guard lock(rt->mutex);
    rt->height = height;
  }
  if (auto r = host.resize_window(kDictationIndicatorLabel, kIndicatorWidth, height); !r) return r;
  if (!monitor) return {};
  // The top edge depends on the height, so growing means moving up. On the 1920x1040 example,
  // going from 80 to 120 moves y from 912 to 872 and leaves the bottom edge at 992.
  auto [x, y] = dictation_indicator_position(*monitor, height);
  return host.move_window(kDictationIndicatorLabel, x, y);
}

// Must run before the commands or the fit are used, since both look the runtime up in the app.
void register_dictation_indicator(shell::App& app) {
  app.manage(std::make_shared<DictationIndicatorRuntime>());
  register_overlay_fit(app, kDictationIndicatorLabel, fit_dictation_indicator);
}

void init_dictation_indicator_window(shell::App& app) {
  const bool enabled = is_dictation_indicator_enabled(app);
  DZ_INFO(kDictationIndicatorTarget, "Initializing dictation indicator (enabled={})", enabled);
  if (!enabled || app.host().has_window(kDictationIndicatorLabel)) return;
  // A failure here is only logged, and the show command tries to create the window again.
  if (auto r = create_dictation_indicator_window(app); !r) {
    DZ_ERROR(kDictationIndicatorTarget, "Could not initialize dictation indicator: {}", r.error().message());
    return;
  }
  DZ_INFO(kDictationIndicatorTarget, "Dictation indicator window initialized hidden");
}

DZ_COMMANDS(register_dictation_indicator_commands) {
  table.sync(
      "show_dictation_indicator", [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
        DZ_ARG(state, DictationIndicatorPayload, "state");
        DZ_INFO(kDictationIndicatorTarget, "Showing dictation indicator: status={}, session={}", state.status,
                state.session_id);
        // When disabled, the command still succeeds and leaves the stored payload as it was.
        if (!is_dictation_indicator_enabled(app)) {
          DZ_INFO(kDictationIndicatorTarget, "Dictation indicator show skipped because it is disabled");
          return Json();
        }
        DZ_STATE(rt, DictationIndicatorRuntime, "runtime");
        {
          std::lock_guard lock(rt->mutex);
          // Stored before the window is created, because the page-load handler hides a window that
          // has no payload.
          rt->state = state;
        }
        auto& host = app.host();
        if (auto r = ensure_indicator_window(app); !r) return cmd::text_error(r.error());
        // A misplaced indicator is still useful, so this failure is logged and the window is shown
        // anyway.
        if (auto r = position_dictation_indicator(app); !r) {
          DZ_ERROR(kDictationIndicatorTarget, "Could not position dictation indicator: {}", r.error().message());
        }
        if (auto r = host.window_op(kDictationIndicatorLabel, shell::WindowOp::Show); !r)
          return cmd::text_error(r.error());
        // The stored copy serves a page that was not listening yet; it can ask with
        // get_dictation_indicator_state.
        app.emit("dictation-indicator-state", state.to_json());
        auto visible = host.window_visible(kDictationIndicatorLabel);
        auto pos = host.window_position(kDictationIndicatorLabel);
        int height = kIndicatorHeight;
        {
          // Read again for the log line, as creating the window may have reset the height since
          // the command began.
          std::lock_guard lock(rt->mutex);
          height = rt->height;
        }
        DZ_INFO(kDictationIndicatorTarget,
                "Dictation indicator shown (visible={}, position={}, size={}, title={}, url={})", visible && *visible,
                pos && *pos ? fmt::format("({}, {})", (*pos)->first, (*pos)->second) : "unknown",
                fmt::format("{}x{}", kIndicatorWidth, height), app_info::kProductName,
                "index.html?window=dictation-indicator");
        return Json();
      });
  table.sync("hide_dictation_indicator",
             [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
               DZ_ARG(session_id, uint64_t, "sessionId");
               DZ_INFO(kDictationIndicatorTarget, "Hiding dictation indicator: session={}", session_id);
               DZ_STATE(rt, DictationIndicatorRuntime, "runtime");
               // Held through the hide as well, so that a show cannot store a newer payload
               // between the comparison and the window call.
               std::lock_guard lock(rt->mutex);
               // A hide for an older session must not hide a newer one.
               if (rt->state && rt->state->session_id == session_id) {
                 rt->state.reset();
                 if (app.host().has_window(kDictationIndicatorLabel)) {
                   if (auto r = app.host().window_op(kDictationIndicatorLabel, shell::WindowOp::Hide); !r) {
                     return cmd::text_error(r.error());
                   }
                 }
               }
               return Json();
             });
  table.sync("dictation_indicator_ready",
             [](cmd::App& app, const cmd::Args&, const shell::Invocation& call) -> cmd::Reply {
               (void)app;
               DZ_INFO(kDictationIndicatorTarget, "Dictation indicator webview ready: label={}, url={}", call.window(),
                       "index.html?window=dictation-indicator");
               return Json();
             });
  table.sync("get_dictation_indicator_state",
             [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
               DZ_STATE(rt, DictationIndicatorRuntime, "runtime");
               std::lock_guard lock(rt->mutex);
               // Null tells the page that no dictation is being shown.
               return rt->state ? rt->state->to_json() : Json();
             });
  table.sync("set_dictation_indicator_enabled",
             [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
               DZ_ARG(enabled, bool, "enabled");
               auto store = open_settings(app);
               if (!store) return cmd::text_error(store.error());
               (*store)->set(kEnabledKey, enabled);
               // Saved before the window is touched, so a failed save returns an error and leaves
               // the window unchanged.
               if (auto r = (*store)->save(); !r) return cmd::text_error(r.error());
               auto& host = app.host();
               if (enabled) {
                 // Enabling makes the window ahead of time. With no payload stored, its page load
                 // hides it again.
                 if (auto r = create_dictation_indicator_window(app); !r) return cmd::text_error(r.error());
                 return Json();
               }
               DZ_STATE(rt, DictationIndicatorRuntime, "runtime");
               {
                 std::lock_guard lock(rt->mutex);
                 // The payload goes even if there is no window to close, so that enabling later
                 // does not bring back an old dictation.
                 rt->state.reset();
               }
               if (host.has_window(kDictationIndicatorLabel)) {
                 if (auto r = host.window_op(kDictationIndicatorLabel, shell::WindowOp::Close); !r)
                   return cmd::text_error(r.error());
               }
               return Json();
             });
  table.sync("get_dictation_indicator_enabled",
             [](cmd::App& app, const cmd::Args&, const shell::Invocation&) -> cmd::Reply {
               return Json(is_dictation_indicator_enabled(app));
             });
}

}  // namespace dz
