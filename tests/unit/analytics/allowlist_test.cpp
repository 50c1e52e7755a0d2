// What the web view may report: listed events only, listed properties only, values of their kind.
#include <gtest/gtest.h>

#include <string>

#include "src/analytics/allowlist.hpp"

namespace dz::analytics {
namespace {

using nlohmann::json;

// Checks the event filter through its results: an unlisted name gives no value at all, while a
// listed one gives an object holding just the accepted properties. A refused property is left out
// and does not cost the event. Names come first, then a table of single values, then properties
// that are not an object and a mixed set.
TEST(Allowlist, EventsOffTheListAreRefused) {
  for (const char* name : {"app_started", "ZAVOZADUZO_STARTED", "zavozaduzo_started ", "", "export_done"}) {
    EXPECT_FALSE(filter_webview_event(name, json::object()).has_value()) << name;
  }
  for (const char* name : {"zavozaduzo_started", "zavozaduzo_succeeded", "zavozaduzo_failed", "zavozaduzo_cancelled",
                           "gpu_out_of_memory"}) {
    EXPECT_EQ(filter_webview_event(name, json(nullptr)), json::object()) << name;
  }
}

TEST(Allowlist, EachKindKeepsOnlyValidValues) {
  // Rows stand on both sides of the limits: 40 and 41 characters, 9999999.5 and 10000000, 16384
  // and 16385 bytes. "home" passes as a source but not as an error_kind, so the permitted words
  // belong to the property.
  struct Case {
    const char* event;
    const char* key;
    // Kept as JSON so that the type counts too: the text "12" is refused where a number is due.
    json value;
    bool kept;
  } cases[] = {
      // enum: exact, case-sensitive
      {"zavozaduzo_started", "source", "home", true},
      {"zavozaduzo_started", "source", "Home", false},
      {"zavozaduzo_started", "source", 1, false},
      {"zavozaduzo_failed", "error_kind", "internal", true},
      {"zavozaduzo_failed", "error_kind", "home", false},
      {"gpu_out_of_memory", "signal", "process_death", true},
      {"gpu_out_of_memory", "signal", "user", false},
      // id: 1 to 40 of [A-Za-z0-9_-]
      {"zavozaduzo_started", "file_ext", "mp3", true},
      {"zavozaduzo_started", "file_ext", std::string(40, 'a'), true},
      {"zavozaduzo_started", "file_ext", std::string(41, 'a'), false},
      {"zavozaduzo_started", "file_ext", "", false},
      {"zavozaduzo_started", "file_ext", ".mp3", false},
      {"zavozaduzo_failed", "error_code", "gpu-oom_2", true},
      {"zavozaduzo_failed", "error_code", "é", false},
      {"zavozaduzo_failed", "error_code", 3, false},
      // number: finite, not negative, below ten million
      {"zavozaduzo_started", "audio_duration_seconds", 9999999.5, true},
      {"zavozaduzo_started", "audio_duration_seconds", 10000000, false},
      {"zavozaduzo_started", "audio_duration_seconds", -1, false},
      {"zavozaduzo_started", "audio_duration_seconds", "12", false},
      {"zavozaduzo_started", "audio_duration_seconds", 0, true},
      {"zavozaduzo_started", "audio_duration_seconds", -0.0, true},
      {"zavozaduzo_succeeded", "segments_count", 12u, true},
      {"zavozaduzo_succeeded", "duration_seconds", true, false},
      // text: at most 16384 bytes
      {"zavozaduzo_failed", "error_message", std::string(16384, 'x'), true},
      {"zavozaduzo_failed", "error_message", std::string(16385, 'x'), false},
      {"zavozaduzo_failed", "error_message", json::array(), false},
      // keys the event does not list
      {"zavozaduzo_started", "error_message", "x", false},
      {"zavozaduzo_cancelled", "duration_seconds", 1, false},
      {"gpu_out_of_memory", "file_ext", "wav", false},
  };
  for (const auto& c : cases) {
    // The unlisted "extra" rides along in each row, so a kept value also proves that its neighbour
    // was dropped: {"file_ext":"mp3","extra":1} must come out as {"file_ext":"mp3"}.
    const auto out = filter_webview_event(c.event, json{{c.key, c.value}, {"extra", 1}});
    ASSERT_TRUE(out.has_value()) << c.event;
    const json expected = c.kept ? json{{c.key, c.value}} : json::object();
    // The dump is cut to 60 characters because the long text rows would print over 16000.
    EXPECT_EQ(*out, expected) << c.event << " " << c.key << " " << c.value.dump().substr(0, 60);
  }
}

TEST(Allowlist, NonObjectPropsGiveAnEmptyObject) {
  // The array wraps an object that would be valid by itself, so a filter that looked inside would
  // be caught.
  for (const json& props : {json::array({json{{"source", "home"}}}), json("source"), json(3), json(nullptr)}) {
    EXPECT_EQ(filter_webview_event("zavozaduzo_started", props), json::object()) << props.dump();
  }
  const json mixed = {{"source", "batch"}, {"file_ext", "wav"}, {"audio_duration_seconds", 61.5}, {"x", "y"}};
  EXPECT_EQ(filter_webview_event("zavozaduzo_started", mixed),
            (json{{"source", "batch"}, {"file_ext", "wav"}, {"audio_duration_seconds", 61.5}}));
}

}  // namespace
}  // namespace dz::analytics
