// The command table the program is built with: every command the front end may call, under its
// exact name and run the way the pages expect (at once on the main thread, or on the pool).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "src/core/dispatch.hpp"

namespace dz {
namespace {

// Compares the global command table with a fixed list, in both directions. Each row gives a
// command's exact name and whether it runs synchronously or asynchronously; the test looks every
// row up, then walks the registered names to find ones the list lacks. Adding, renaming or
// removing a command, or changing how it runs, therefore needs a matching change here, and the
// expected total must follow the number of rows.
enum class Runs { Sync, Async };

// One row of the list. The last field may be left out, and the command is then expected to be
// registered.
struct Expected {
  const char* name;
  Runs runs;
  // The command belongs to work not built yet: its absence is known, its arrival shows here.
  bool to_come = false;
};

// Lets a row say in a word that its command is still to come, as in {"name", Runs::Sync, kLater},
// instead of a bare true.
constexpr bool kLater = true;

// clang-format off
const Expected kCommands[] = {
    // settings
    {"get_config_path", Runs::Sync},
    {"write_config_atomically", Runs::Sync},
    // transcription server and models
    {"zavozaduzo", Runs::Async},
    {"load_model", Runs::Async},
    {"get_model_metadata", Runs::Async},
    {"get_gpu_devices", Runs::Async},
    {"start_api_server", Runs::Async},
    {"stop_api_server", Runs::Async},
    {"get_api_base_url", Runs::Async},
    {"download_model", Runs::Async},
    {"check_model_files", Runs::Sync},
    {"cleanup_partial_downloads", Runs::Sync},
    // yt-dlp
    {"get_latest_ytdlp_version", Runs::Async},
    {"download_ytdlp", Runs::Async},
    {"download_audio", Runs::Async},
    // files and paths
    {"pick_media_paths", Runs::Async},
    {"glob_files", Runs::Async},
    {"open_path", Runs::Async},
    {"get_path_dst", Runs::Sync},
    {"get_save_path", Runs::Sync},
    {"get_temp_path", Runs::Sync},
    {"get_ffmpeg_path", Runs::Sync},
    {"get_default_projects_path", Runs::Sync},
    // recording and dictation
    {"get_audio_devices", Runs::Sync},
    {"start_record", Runs::Async},
    {"show_dictation_indicator", Runs::Sync},
    {"hide_dictation_indicator", Runs::Sync},
    {"dictation_indicator_ready", Runs::Sync},
    {"get_dictation_indicator_state", Runs::Sync},
    {"set_dictation_indicator_enabled", Runs::Sync},
    {"get_dictation_indicator_enabled", Runs::Sync},
    {"fit_small_window", Runs::Sync},
    {"keepawake_start", Runs::Sync},
    {"keepawake_stop", Runs::Sync},
    // phone handoff
    {"handoff_start", Runs::Async},
    {"handoff_stop", Runs::Async},
    {"handoff_status", Runs::Async},
    {"handoff_regenerate_token", Runs::Async},
    {"handoff_revoke_all", Runs::Async},
    {"handoff_revoke_device", Runs::Async},
    // desktop integration
    {"set_tray", Runs::Sync},
    {"get_logs", Runs::Sync},
    {"get_argv", Runs::Sync},
    {"window_painted", Runs::Sync},
    {"is_online", Runs::Async},
    {"type_text", Runs::Sync},
    {"get_shortcut_support", Runs::Async},
    {"show_log_path", Runs::Async},
    {"show_temp_path", Runs::Async},
    {"get_agent_paths", Runs::Sync},
    {"get_commit_hash", Runs::Sync},
    {"is_avx2_enabled", Runs::Sync},
    {"get_logs_folder", Runs::Sync},
    {"get_models_folder", Runs::Sync},
    {"rename_crash_file", Runs::Sync},
    {"get_build_features", Runs::Sync},
    {"install_agent_skill", Runs::Sync},
    {"is_crashed_recently", Runs::Sync},
    // meeting prompt
    {"meeting_prompt_ready", Runs::Sync},
    {"dismiss_meeting_prompt", Runs::Sync},
    {"get_meeting_prompt_state", Runs::Sync},
    {"get_meeting_detection_enabled", Runs::Sync},
    {"set_meeting_detection_enabled", Runs::Sync},
    // permissions
    {"open_microphone_settings", Runs::Sync},
    {"open_system_audio_settings", Runs::Sync},
    {"open_screen_recording_settings", Runs::Sync},
    {"request_microphone_permission", Runs::Async},
    {"request_system_audio_permission", Runs::Async},
    {"request_screen_recording_permission", Runs::Async},
    {"get_microphone_permission_status", Runs::Sync},
    {"get_system_audio_permission_status", Runs::Sync},
    {"get_screen_recording_permission_status", Runs::Sync},
    // analytics
    {"track_analytics_event", Runs::Sync},
};
// clang-format on

const char* runs_text(bool async) { return async ? "async" : "sync"; }

// The loop over the list finds missing commands and wrong kinds; the loop over the table at the
// end finds unlisted ones.
TEST(CommandTable, EveryCommandUnderItsNameAndKind) {
  const auto& table = cmd::CommandTable::global();
  std::set<std::string> listed;
  for (const auto& c : kCommands) {
    // insert reports false for a name already in the set. A duplicate would otherwise go
    // unnoticed, since the set drops it and the total below counts distinct names.
    ASSERT_TRUE(listed.insert(c.name).second) << c.name << " is listed twice";
    // Empty when no such command is registered, otherwise true for an asynchronous one.
    const auto async = table.runs_async(c.name);
    // The expectation is reversed for these rows: being registered is the failure. The loop moves
    // on before the value is dereferenced.
    if (c.to_come) {
      EXPECT_FALSE(async.has_value()) << c.name << " is registered now: take its to-come mark off";
      continue;
    }
    // Must stop the test, because the next check dereferences the value.
    ASSERT_TRUE(async.has_value()) << c.name << " is missing from the command table";
    EXPECT_EQ(*async, c.runs == Runs::Async)
        << c.name << " runs " << runs_text(*async) << ", the pages expect " << runs_text(c.runs == Runs::Async);
  }
  // Rows marked as to come count too, since each name is inserted before its mark is looked at.
  EXPECT_EQ(listed.size(), 73u) << "the front end's list of commands";
  // The failures here do not stop the test, so one run names each unlisted command.
  for (const auto& name : table.names()) {
    EXPECT_TRUE(listed.count(name)) << name << " is registered but no page knows it";
  }
}

}  // namespace
}  // namespace dz
