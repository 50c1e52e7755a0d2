// Device ids, defaults and fall-backs, over made-up listings and over the session's sound server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "src/recording/devices.hpp"
#include "tests/support/sound_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace dz::recording {
namespace {

// Builds an endpoint whose pulse name and capture source equal its id, which lets the tests
// compare a chosen device by pulse_name. Without an id, id_text stays empty and both names are "".
// The names are taken before the id is moved from, and that order must stay.
AudioEndpoint ep(std::optional<std::string> id, std::string description, bool is_input) {
  AudioEndpoint e;
  e.pulse_name = id.value_or("");
  e.capture_source = e.pulse_name;
  e.id_text = std::move(id);
  e.description = std::move(description);
  e.is_input = is_input;
  e.default_config = audio::StreamConfig{2, 48000, audio::SampleFormat::F32};
  return e;
}

using dz::test::have_sound_server;

// An endpoint without a readable id gets one made from its direction and description. The first
// keeps the plain form and repeats count from 1, so the third input "X" becomes "name:in:X#2". An
// output "X" does not count as a repeat, because the direction is already part of the id. An empty
// description reads as "Unknown device".
TEST(DeviceIds, AssignedInOrderWithRepeatsNumbered) {
  struct Case {
    const char* why;
    std::vector<AudioEndpoint> endpoints;
    std::vector<std::string> ids;
  } cases[] = {
      {"readable ids are kept",
       {ep("pulseaudio:mic", "Mic", true), ep("pulseaudio:out", "Out", false)},
       {"pulseaudio:mic", "pulseaudio:out"}},
      {"same unreadable name thrice",
       {ep(std::nullopt, "X", true), ep(std::nullopt, "X", true), ep(std::nullopt, "X", true)},
       {"name:in:X", "name:in:X#1", "name:in:X#2"}},
      {"directions differ, no suffix",
       {ep(std::nullopt, "X", false), ep(std::nullopt, "X", true)},
       {"name:out:X", "name:in:X"}},
      {"unreadable description", {ep(std::nullopt, "", true)}, {"name:in:Unknown device"}},
  };
  for (const auto& c : cases) EXPECT_EQ(assign_device_ids(c.endpoints), c.ids) << c.why;
}

TEST(DeviceList, DefaultsByIdOrByName) {
  audio::Snapshot snap;
  snap.endpoints = {ep("pulseaudio:spk", "Speakers", false), ep("pulseaudio:mic", "Mic", true),
                    ep("pulseaudio:mic2", "Mic 2", true)};
  snap.default_sink = "pulseaudio:spk";  // pulse names equal ids here
  snap.endpoints[0].pulse_name = "pulseaudio:spk";
  auto devices = list_audio_devices(snap);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_TRUE(devices[0].is_default);
  // No default source: no capture device is the default.
  EXPECT_FALSE(devices[1].is_default);
  EXPECT_FALSE(devices[2].is_default);
  // These are the same four keys that AudioDevice::from_json requires in the ReadTable test below,
  // so renaming one here breaks reading it back.
  EXPECT_EQ(devices[1].to_json(),
            (Json{{"isDefault", false}, {"isInput", true}, {"id", "pulseaudio:mic"}, {"name", "Mic"}}));
}

// A request ends in one of four ways. An id found in the wanted direction is used as it is. An
// empty or all-digit id means the default, with no notice. Any other id that is missing or belongs
// to the other direction gives the default plus a fallback notice. If a default is needed and
// there is none, the result is an error naming the direction.
TEST(DeviceResolve, FallbackTable) {
  audio::Snapshot with_defaults;
  with_defaults.endpoints = {ep("pulseaudio:spk", "Speakers", false), ep("pulseaudio:mic", "Mic", true),
                             ep("pulseaudio:usb", "USB Mic", true)};
  with_defaults.default_sink = "pulseaudio:spk";
  with_defaults.default_source = "pulseaudio:mic";
  // Keeps the same endpoints and clears only the defaults, so those rows fail for want of a
  // default and not for want of devices.
  audio::Snapshot no_defaults = with_defaults;
  no_defaults.default_sink.reset();
  no_defaults.default_source.reset();
  struct Case {
    const char* why;
    const audio::Snapshot* snap;
    // The braces fill is_default, is_input, id and name in that order, so {false, true, "3",
    // "Old"} asks for an input with the id "3".
    AudioDevice request;
    // Holds the expected pulse name when the request resolves and the expected message when it
    // fails. One comparison therefore also catches the wrong outcome, since a message never equals
    // a pulse name here.
    std::string used_or_error;
    bool fallback;
  } cases[] = {
      {"exact match", &with_defaults, {false, true, "pulseaudio:usb", "USB Mic"}, "pulseaudio:usb", false},
      {"all-digit id of an older version", &with_defaults, {false, true, "3", "Old"}, "pulseaudio:mic", false},
      {"empty id", &with_defaults, {false, false, "", "Nothing"}, "pulseaudio:spk", false},
      {"gone device", &with_defaults, {false, true, "pulseaudio:gone", "Gone Mic"}, "pulseaudio:mic", true},
      {"id of the other direction",
       &with_defaults,
       {false, true, "pulseaudio:spk", "Speakers"},
       "pulseaudio:mic",
       true},
      {"gone, no default input",
       &no_defaults,
       {false, true, "pulseaudio:gone", "G"},
       "No default input device is available",
       false},
      {"gone, no default output",
       &no_defaults,
       {false, false, "x", "G"},
       "No default output device is available",
       false},
  };
  for (const auto& c : cases) {
    auto r = resolve_audio_device(c.request, *c.snap);
    if (!r) {
      EXPECT_EQ(r.error().message(), c.used_or_error) << c.why;
      continue;
    }
    EXPECT_EQ(r->endpoint.pulse_name, c.used_or_error) << c.why;
    // An ASSERT, because the next check dereferences the fallback. Error rows never get here, so
    // their false is not tested.
    ASSERT_EQ(r->fallback.has_value(), c.fallback) << c.why;
    if (c.fallback) {
      // The notice carries names for people, not ids: for "pulseaudio:gone" it says that "Gone
      // Mic" was requested and "Mic" used.
      EXPECT_EQ(
          r->fallback->to_json(),
          (Json{{"requested", c.request.name}, {"used", r->endpoint.description}, {"isInput", c.request.is_input}}))
          << c.why;
    }
  }
}

// The argument may be an object or an array of four values in the order isDefault, isInput, id,
// name. Unknown keys are ignored, but a missing field or an id that is not text is refused.
TEST(DeviceArgument, ReadTable) {
  struct Case {
    const char* why;
    Json value;
    bool ok;
  } cases[] = {
      {"object", Json{{"isDefault", true}, {"isInput", true}, {"id", "a"}, {"name", "b"}}, true},
      {"extra keys ignored", Json{{"isDefault", true}, {"isInput", true}, {"id", "a"}, {"name", "b"}, {"x", 1}}, true},
      {"array form", Json::array({false, true, "a", "b"}), true},
      {"missing name", Json{{"isDefault", true}, {"isInput", true}, {"id", "a"}}, false},
      {"id not text", Json{{"isDefault", true}, {"isInput", true}, {"id", 3}, {"name", "b"}}, false},
      {"short array", Json::array({false, true, "a"}), false},
      {"a string", Json("mic"), false},
  };
  for (const auto& c : cases) {
    auto r = AudioDevice::from_json(c.value);
    EXPECT_EQ(r.has_value(), c.ok) << c.why;
    if (!r) {
      // The refusal must either name the type or say that a field is missing, so a bad argument
      // can be told from other errors.
      EXPECT_TRUE(r.error().message().find("AudioDevice") != std::string::npos ||
                  r.error().message().find("missing field") != std::string::npos)
          << c.why;
    }
  }
}

TEST(DeviceList, NoSoundServerSaysTheListingFailedAndWhy) {
  // A server address where none listens; an explicit address is never started on demand.
  const std::string sock = "/tmp/dz-no-sound-server-" + std::to_string(::getpid());
  test::ScopedEnv server("PULSE_SERVER", "unix:" + sock);
  auto devices = get_audio_devices();
  ASSERT_FALSE(devices);
  const std::string text = devices.error().message();
  const std::string head = "Failed to enumerate audio endpoints: ";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  // Asks for more than three characters after the fixed head, so an empty or token cause fails
  // whatever words the sound library uses.
  EXPECT_GT(text.size(), head.size() + 3) << "the cause follows: " << text;
}

TEST(DeviceList, SessionServerOffersMicAndSystemAudio) {
  if (!have_sound_server()) GTEST_SKIP() << "no sound server (run inside scripts/with-desktop.sh)";
  auto devices = get_audio_devices();
  ASSERT_TRUE(devices) << devices.error().message();
  // Both pointers refer to elements of the list in devices, which must therefore stay alive and
  // unchanged until the last check.
  const AudioDevice* mic = nullptr;
  const AudioDevice* speakers = nullptr;
  for (const auto& d : *devices) {
    if (d.id == "pulseaudio:dz_mic") mic = &d;
    if (d.id == "pulseaudio:dz_speakers") speakers = &d;
    // Monitors are offered through their sink only.
    EXPECT_EQ(d.id.find(".monitor"), std::string::npos) << d.id;
  }
  ASSERT_NE(mic, nullptr);
  ASSERT_NE(speakers, nullptr);
  EXPECT_TRUE(mic->is_input);
  EXPECT_FALSE(speakers->is_input);
  EXPECT_TRUE(speakers->is_default);
  EXPECT_FALSE(speakers->name.empty());
}

}  // namespace
}  // namespace dz::recording
