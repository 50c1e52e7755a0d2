#include "src/analytics/analytics.hpp"

#include "platform/log.hpp"
#include "src/analytics/allowlist.hpp"
#include "src/core/dispatch.hpp"

namespace dz {
namespace {

constexpr const char* kTarget = "dividavido_zavozaduzo::analytics";

}  // namespace

void track_event(shell::App&, std::string_view name, nlohmann::json) {
  if constexpr (!kHasAnalyticsKey) {
    DZ_DEBUG(kTarget, "analytics event '{}' dropped: no Aptabase key in this build", name);
  }
}

// Nothing is ever queued without a key, so there is nothing to deliver.
void flush_analytics(std::chrono::milliseconds) {}

DZ_COMMANDS(register_analytics_commands) {
  table.sync("track_analytics_event", [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
    DZ_ARG(name, std::string, "name");
    DZ_OPT_ARG(props, cmd::Json, "props");
    auto kept = analytics::filter_webview_event(name, props.value_or(cmd::Json(nullptr)));
    if (!kept) {
      DZ_DEBUG(kTarget, "analytics event from the webview dropped: not on the allowlist");
      return cmd::Json(nullptr);
    }
    track_event(app, name, std::move(*kept));
    return cmd::Json(nullptr);
  });
}

}  // namespace dz
