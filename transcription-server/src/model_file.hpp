// Checks of model files before whisper.cpp sees them: whisper.cpp aborts the process on some wrong
// files (a VAD model given as a speech model, huge counts read from a foreign file), and f32 speech
// models abort inside whisper_full. Every tensor is walked, so a truncated file is caught here too.
#pragma once

#include "error.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace zrd {

struct SpeechModelInfo {
  std::string format;  // "ggml"
  int32_t n_vocab = 0;
  int32_t n_audio_ctx = 0, n_audio_state = 0, n_audio_head = 0, n_audio_layer = 0;
  int32_t n_text_ctx = 0, n_text_state = 0, n_text_head = 0, n_text_layer = 0;
  int32_t n_mels = 0, ftype = 0;
  bool multilingual = false;
  uint64_t file_size = 0;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using ModelFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens a model file only when it is a regular file: a FIFO would hang the reader, a device or a
// folder would mislead it. Errors carry the code "invalid_request".
Result<ModelFile> open_model_file(const std::string& path);

// A whisper ggml speech model; errors carry the code "invalid_model".
Result<SpeechModelInfo> inspect_speech_model(const std::string& path);
// The same for a file opened by open_model_file; the read position is left anywhere.
Result<SpeechModelInfo> inspect_speech_model(std::FILE* file, const std::string& path);
// A Silero voice-activity model in whisper.cpp's ggml layout.
Result<void> inspect_vad_model(const std::string& path);

}  // namespace zrd
