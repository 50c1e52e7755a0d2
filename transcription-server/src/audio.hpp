// Audio input: 16 kHz mono PCM WAV is read directly; anything else is decoded by ffmpeg into
// 16 kHz mono float samples streamed through a pipe.
#pragma once

#include "error.hpp"

#include <atomic>
#include <string>
#include <vector>

namespace zrd {

constexpr int sample_rate = 16000;

// The ffmpeg to run: VIRE_SERVER_FFMPEG_PATH, else "ffmpeg" from PATH.
std::string ffmpeg_program();

// Reads the file at path as 16 kHz mono float samples. `abort` stops a running decode.
Result<std::vector<float>> load_audio(const std::string& path, const std::atomic<bool>& abort);

// The direct WAV reader alone; answers an error with code "unsupported" for WAV files it does not
// read itself (other rates, channels or sample formats) and for non-WAV data.
Result<std::vector<float>> read_wav_16k_mono(const std::string& path);

}  // namespace zrd
