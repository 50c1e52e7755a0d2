// The small rules of a phone transcription: the saved file's extension, the recording's title, the
// model's name for analytics, the size buckets, the voice-activity model and the model settings.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.hpp"
#include "src/handoff/transcribe.hpp"

namespace dz::test {
namespace {

using namespace dz::handoff;

TEST(PhoneTranscriptionRules, NamesAndBuckets) {
  EXPECT_EQ(recording_name("2026-01-31-14-05-09", 0, "wav"), "phone-2026-01-31-14-05-09.wav");
  EXPECT_EQ(recording_name("2026-01-31-14-05-09", 1, "m4a"), "phone-2026-01-31-14-05-09-1.m4a");
  struct Model {
    std::string path, name;
  };
  // A name is reported as it is only if it has at most 64 plain characters. A space, an accented
  // letter or a 65th character turns it into "custom", so such names stay out of the analytics.
  const Model models[] = {{"/m/ggml-tiny.bin", "ggml-tiny.bin"},
                          {"/m/my model.bin", "custom"},
                          {"/m/" + std::string(65, 'a'), "custom"},
                          {"/m/" + std::string(64, 'a'), std::string(64, 'a')},
                          {"/m/modèle.bin", "custom"}};
  for (const auto& m : models) EXPECT_EQ(analytics_model_name(m.path), m.name) << m.path;
  struct Bucket {
    std::optional<uint64_t> bytes;
    const char* bucket;
  };
  // The values sit on both sides of the limits: 1048576 bytes is 1 MiB and already counts as
  // "1-10MB", while one byte less does not. 52428800 is exactly 50 MiB and falls into the top
  // bucket.
  const Bucket buckets[] = {{std::nullopt, "unknown"}, {1048575, "<1MB"},     {1048576, "1-10MB"},
                            {10485759, "1-10MB"},      {10485760, "10-50MB"}, {52428800, ">50MB"}};
  for (const auto& b : buckets) EXPECT_EQ(audio_size_bucket(b.bytes), b.bucket);
}

TEST(PhoneTranscriptionRules, TheRecordingIsTitledAfterThePhonesFileName) {
  struct Row {
    std::optional<std::string> filename, title;
  };
  const std::string long_name(300, 'x');
  // Folders are dropped for both kinds of slash, then leading dots and a short extension, so
  // ".m4a" becomes "m4a" but "   .m4a" leaves nothing. Runs of white space shrink to one space and
  // invisible characters vanish. A NUL byte or invalid UTF-8 gives no title. The limit is 120
  // characters: 119 y's, a space and a z are cut after the space, which is then trimmed, leaving
  // 119.
  const Row rows[] = {
      {"memo.WAV", "memo"},
      {"Standup notes.m4a", "Standup notes"},
      {"a.b.wav", "a.b"},
      {"notes", "notes"},
      {"trip.tar.verylongext", "trip.tar.verylongext"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   .m4a", std::nullopt},
      {".m4a", "m4a"},
      {"../../etc/passwd", "passwd"},
      {"/sdcard/Recordings/visit.aac", "visit"},
      {"C:\\Users\\me\\call.3gp", "call"},
      {"folder/", std::nullopt},
      {"..", std::nullopt},
      {"...hidden.wav", "hidden"},
      {"  two\t\nlines \r here.ogg", "two lines here"},
      {"evil\u202egnp.exe.wav", "evilgnp.exe"},
      {"zero\u200bwidth.wav", "zerowidth"},
      {"réunion équipe.m4a", "réunion équipe"},
      {"مذكرة صوتية.m4a", "مذكرة صوتية"},
      {std::string("nul\0byte.wav", 12), std::nullopt},
      {"bad\xff\xfe.wav", std::nullopt},
      {long_name + ".wav", std::string(120, 'x')},
      {std::string(119, 'y') + " z", std::string(119, 'y')},
  };
  for (const auto& r : rows) EXPECT_EQ(phone_recording_title(r.filename), r.title) << r.filename.value_or("<none>");
}

TEST(PhoneTranscriptionRules, TheVoiceActivityModelMustBeThereWhenRequired) {
  HandoffHarness h;
  const fs::path models = h.dir / "models";
  fs::create_directories(models);
  // Not needing the model is a success without a path, which callers must tell apart from the
  // error below.
  EXPECT_EQ(find_vad_model(false, models).value(), std::nullopt);
  const std::string refusal =
      "The selected model requires Silero VAD. Select the model again in Dividavido Zavozaduzo's model settings to "
      "download it.";
  auto missing = find_vad_model(true, models);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "invalid_request");
  EXPECT_EQ(missing.error().message, refusal);
  // Creates the file with no content. It must count as absent, as a file that exists may still
  // hold no model.
  std::ofstream(models / kVadModelFile).close();
  EXPECT_FALSE(find_vad_model(true, models)) << "an empty file";
  // Any content passes, so the check covers presence and size but not whether the weights are
  // usable.
  std::ofstream(models / kVadModelFile) << "weights";
  EXPECT_EQ(find_vad_model(true, models).value(), (models / kVadModelFile).string());
}

TEST(PhoneTranscriptionRules, ModelSettings) {
  HandoffHarness h;
  struct Row {
    // The settings are raw JSON so that rows can hold values of the wrong type, as a stored
    // setting might.
    json path, gpu, no_gpu, minutes;
    std::optional<std::string> want_path;
    std::optional<int32_t> want_gpu;
    bool want_no_gpu;
    uint32_t want_minutes;
  };
  // The path is trimmed, and without a usable one the other settings are ignored in favour of the
  // defaults: no device, GPU allowed, 5 minutes. Otherwise each bad value falls back on its own.
  // 5000000000 does not fit in 32 bits, so the device is dropped while the 30 minutes beside it
  // stay. Zero minutes is a valid value and is not replaced by 5.
  const Row rows[] = {
      {" /m/a.bin ", 1, true, 0, "/m/a.bin", 1, true, 0},
      {"   ", 1, true, 0, std::nullopt, std::nullopt, false, 5},
      {5, 1, true, 0, std::nullopt, std::nullopt, false, 5},
      {"/m/a.bin", "1", "yes", -1, "/m/a.bin", std::nullopt, false, 5},
      {"/m/a.bin", 1.5, false, 2.5, "/m/a.bin", std::nullopt, false, 5},
      {"/m/a.bin", 5000000000LL, false, 30, "/m/a.bin", std::nullopt, false, 30},
  };
  for (const auto& r : rows) {
    // All four settings are written for each row, so nothing carries over from the row before.
    h.set_setting("model.path", r.path, false);
    h.set_setting("model.gpuDevice", r.gpu, false);
    h.set_setting("model.noGpu", r.no_gpu, false);
    h.set_setting("model.unloadTimeoutMinutes", r.minutes, false);
    const auto s = read_handoff_model_settings(*h.app);
    EXPECT_EQ(s.model_path, r.want_path) << r.path;
    EXPECT_EQ(s.gpu_device, r.want_gpu) << r.gpu;
    EXPECT_EQ(s.no_gpu, r.want_no_gpu) << r.no_gpu;
    EXPECT_EQ(s.unload_timeout_minutes, r.want_minutes) << r.minutes;
  }
}

}  // namespace
}  // namespace dz::test
