// A phone's recording: saved in the staging folder, transcribed with the desktop's chosen model,
// streamed back to the phone as it comes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "src/handoff/activity.hpp"
#include "src/handoff/protocol.hpp"

namespace dz::handoff {

inline constexpr const char* kVadModelFile = "ggml-silero-v6.2.0.bin";
inline constexpr std::size_t kAudioPiece = 65536;

struct HandoffModelSettings {
  std::optional<std::string> model_path;
  std::optional<int32_t> gpu_device;
  bool no_gpu = false;
  uint32_t unload_timeout_minutes = 5;
};
HandoffModelSettings read_handoff_model_settings(const shell::App& app);

struct HandoffZavozaduzoStats {
  std::optional<std::string> saved_path;  // the recording in the staging folder, once whole
  std::optional<uint64_t> audio_bytes;
  std::optional<uint64_t> zavozaduzo_seconds;
  std::optional<std::string> model_name;
  std::optional<HandoffActivity> done;
};

// The extension to save under: the name's own when 1 to 8 ASCII letters and digits (lower-cased).
std::string recording_extension(const std::optional<std::string>& filename);
// "phone-<local time>[-n].<ext>"; `attempt` 0 has no suffix.
std::string recording_name(const std::string& stamp, unsigned attempt, const std::string& extension);
// A name `recording_name` makes, of any time stamp, suffix and extension.
bool is_recording_name(std::string_view name);
// The name the window gives the recording: the phone's file name without its path or extension, its
// control and formatting characters dropped and its spaces folded; none when nothing usable is left.
std::optional<std::string> phone_recording_title(const std::optional<std::string>& filename);
// The model's name for analytics: its file name when plain, else "custom".
std::string analytics_model_name(const std::string& model_path);
std::string audio_size_bucket(std::optional<uint64_t> bytes);

HandoffResult<std::optional<std::string>> find_vad_model(bool requires_vad, const std::filesystem::path& models_folder);

HandoffResult<> receive_and_zavozaduzo(const HandoffHandler& handler, RequestStream& stream,
                                       const HandoffHeader& header, HandoffZavozaduzoStats& stats);

}  // namespace dz::handoff
