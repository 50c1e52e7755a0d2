// The endpoint's life through the commands: start, status, stop, a new code, revocations, the
// restore at start and the phone's pairing table.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include "harness.hpp"

#include "src/handoff/pairing_store.hpp"
#include "src/handoff/protocol.hpp"
#include "src/handoff/runtime.hpp"
#include "src/settings/config.hpp"

namespace dz::test {
namespace {

using namespace dz::handoff;
using namespace std::chrono_literals;

// The code is what follows the last colon, since the scheme, the port and the endpoint id put
// other colons before it. Use it with the status of a running endpoint: while stopped, pairingUrl
// is null, which does not convert to a string.
std::string code_of(const json& status) {
  const std::string url = status.value("pairingUrl", "");
  return url.substr(url.rfind(':') + 1);
}

// While stopped the keys are still there, with null values, so the page can read the same shape in
// both states.
TEST(HandoffEndpoint, StatusWhileStoppedListsDevicesOnly) {
  HandoffHarness h;
  auto s = h.call("handoff_status");
  ASSERT_TRUE(s.ok) << s.value.dump();
  EXPECT_EQ(s.value, json({{"enabled", false},
                           {"endpointId", nullptr},
                           {"pairingUrl", nullptr},
                           {"pairingId", nullptr},
                           {"devices", json::array()}}));
}

TEST(HandoffEndpoint, StartTwiceKeepsOneEndpointAndStopEndsIt) {
  HandoffHarness h;
  const json first = h.start();
  ASSERT_EQ(first["enabled"], true);
  const std::string id = first["endpointId"];
  // The id has a fixed length of 64 characters. It follows from the key file, which is why it
  // survives a stop and a new start further down.
  EXPECT_EQ(id.size(), 64u);
  const std::string code = h.setting(kPairingKey).value()["invitationToken"];
  EXPECT_EQ(first["pairingUrl"], "http://127.0.0.1:9/pair/#" + id + ":" + code);
  // The pairing id is the SHA-256 of the code. It changes whenever the code does and can be
  // compared without showing the code.
  EXPECT_EQ(first["pairingId"], sha256_hex(code));
  // The whole status is equal, so a second start neither opens another endpoint nor rotates the
  // code.
  EXPECT_EQ(h.start(), first);
  EXPECT_EQ(h.setting("handoff.enabled"), json(true));
  // The key file is the identity: 32 bytes, owner only.
  const fs::path key = h.dir / "config/handoff/endpoint.key";
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto stop = h.call("handoff_stop");
  ASSERT_TRUE(stop.ok);
  // A default json is null: the command succeeds without a value.
  EXPECT_EQ(stop.value, json());
  EXPECT_EQ(h.setting("handoff.enabled"), json(false));
  EXPECT_EQ(h.call("handoff_status").value["enabled"], false);
  // The same key gives the same id at the next start.
  EXPECT_EQ(h.start()["endpointId"], id);
}

// Both a key that is too short and one that is too long are replaced by a new one of 32 bytes, and
// the start goes on.
TEST(HandoffEndpoint, AMalformedKeyIsReplaced) {
  for (std::size_t size : {31u, 64u}) {
    HandoffHarness h;
    fs::create_directories(h.dir / "config/handoff");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the endpoint reads it.
    std::ofstream(h.dir / "config/handoff/endpoint.key", std::ios::binary) << std::string(size, 'k');
    const json s = h.start();
    EXPECT_EQ(s["enabled"], true) << size;
    EXPECT_EQ(fs::file_size(h.dir / "config/handoff/endpoint.key"), 32u);
  }
}

TEST(HandoffEndpoint, ABadListenAddressFailsTheStartAndLeavesTheFlag) {
  HandoffHarness h;
  // "x" is no port number, so the start fails at binding, before the flag is written.
  h.set_setting(kNetworkKey, json{{"listen", {"localhost:x"}}});
  auto r = h.call("handoff_start");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "internal_error");
  EXPECT_TRUE(r.value["message"].get<std::string>().starts_with("failed to bind handoff endpoint: ")) << r.value;
  // The flag stays absent and not false. A start that failed must not make the next launch try to
  // restore the endpoint.
  EXPECT_FALSE(h.setting("handoff.enabled").has_value());
}

// A rendezvous is extra reachability: one that is refused or down never keeps the endpoint from
// serving phones directly.
TEST(HandoffEndpoint, ARendezvousThatIsRefusedOrDownLeavesTheDirectPathServing) {
  struct Row {
    const char* name;
    json url;
    bool kept;  // the relay keeps trying in the background
  };
  const Row rows[] = {
      {"none", nullptr, false},
      {"blank", "  ", false},
      {"plain http off loopback", "http://192.0.2.1:9", false},
      {"not a URL", "rendezvous", false},
      {"down (nothing listens)", "http://127.0.0.1:9", true},
  };
  for (const Row& row : rows) {
    HandoffHarness h;
    // Port 0 lets the system choose a free port, so test programs running side by side do not
    // collide.
    h.set_setting(kNetworkKey, json{{"listen", {"127.0.0.1:0"}}, {"lan", false}, {"rendezvousUrl", row.url}});
    const json status = h.start();
    ASSERT_EQ(status["enabled"], true) << row.name;
    {
      auto runtime = handoff_runtime(*h.app);
      // The runtime's state is read under its lock. The block ends before the phone connects, so
      // the lock is not held while the endpoint serves it.
      std::lock_guard lock(runtime->lock);
      ASSERT_TRUE(runtime->state) << row.name;
      EXPECT_EQ(runtime->state->relay != nullptr, row.kept) << row.name;
    }
    // Pairing and one request prove that phones are served directly, whatever became of the relay.
    auto phone = h.pair();
    auto caps = h.request({{"op", "capabilities"}, {"token", phone.credential}});
    ASSERT_EQ(caps.size(), 1u) << row.name;
    EXPECT_EQ(caps[0]["type"], "capabilities") << row.name;
    EXPECT_TRUE(h.call("handoff_stop").ok) << row.name;
  }
}

TEST(HandoffEndpoint, PairingUrlOrigin) {
  struct Row {
    const char* env;  // null: unset
    std::string starts;
  };
  // Slashes at the end are reduced to one: "/p//" gives "/p/#". A blank or unset value selects the
  // built-in https address, while a space in front of a real address is kept as it is.
  const Row rows[] = {
      {"http://127.0.0.1:9/p//", "http://127.0.0.1:9/p/#"},
      {"   ", "https://"},
      {nullptr, "https://"},
      {" http://127.0.0.1:9/x", " http://127.0.0.1:9/x/#"},
  };
  HandoffHarness h;
  h.start();
  for (const auto& row : rows) {
    // The variable is read for each status, so one running endpoint covers all the rows without a
    // restart.
    if (row.env)
      ::setenv("PWA_ORIGIN", row.env, 1);
    else
      ::unsetenv("PWA_ORIGIN");
    const std::string url = h.call("handoff_status").value["pairingUrl"];
    EXPECT_TRUE(url.starts_with(row.starts)) << url;
    if (row.starts == "https://") {
      EXPECT_NE(url.find("/phone/#"), std::string::npos) << url;
    }
  }
  ::setenv("PWA_ORIGIN", "http://127.0.0.1:9/pair/", 1);
}

TEST(HandoffEndpoint, RegenerateChangesTheCodeOnly) {
  HandoffHarness h;
  // Stopped: the code still rotates.
  const std::string before = h.setting(kPairingKey).value_or(json::object()).value("invitationToken", "");
  // Works without a running endpoint, since the code lives in the settings. On a fresh profile
  // there may be no record yet, and the earlier code then counts as empty.
  ASSERT_TRUE(h.call("handoff_regenerate_token").ok);
  const json s1 = h.start();
  auto p = h.pair();
  // Pairing has already used up the code from the start, so the status to compare with has to be
  // taken after it. Otherwise the code would differ even if the command did nothing.
  const json s2 = h.call("handoff_status").value;
  auto r = h.call("handoff_regenerate_token");
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.value["pairingId"], s2["pairingId"]);
  EXPECT_NE(code_of(r.value), code_of(s2));
  EXPECT_EQ(r.value["endpointId"], s1["endpointId"]);
  // The devices are part of the same record as the code, and rotating the code must carry them
  // over unchanged.
  EXPECT_EQ(r.value["devices"], s2["devices"]);
  EXPECT_NE(h.setting(kPairingKey).value()["invitationToken"], before);
  // The paired phone still gets in.
  EXPECT_EQ(types_of(h.request({{"op", "capabilities"}, {"token", p.credential}})), "capabilities");
}

TEST(HandoffEndpoint, RevocationsByIdAndAll) {
  HandoffHarness h;
  h.start();
  auto a = h.pair("A");
  auto b = h.pair("B");
  ASSERT_EQ(h.call("handoff_status").value["devices"].size(), 2u);

  // An id of no device: same status, file untouched.
  const json before = h.call("handoff_status").value;
  const std::string file = h.settings_file();
  // Changing the first character keeps the length, so the id has the right form and simply belongs
  // to nobody.
  auto none = h.call("handoff_revoke_device", {{"deviceId", std::string(a.device_id).replace(0, 1, "X")}});
  EXPECT_EQ(none.value, before);
  // The settings file is compared as a whole: an id that matches nothing must not cause a write.
  EXPECT_EQ(h.settings_file(), file);
  // A missing id is an error, unlike an unknown one, which is answered with the unchanged status.
  EXPECT_FALSE(h.call("handoff_revoke_device", json::object()).ok);

  auto one = h.call("handoff_revoke_device", {{"deviceId", a.device_id}});
  ASSERT_TRUE(one.ok);
  ASSERT_EQ(one.value["devices"].size(), 1u);
  EXPECT_EQ(one.value["devices"][0]["id"], b.device_id);
  // Revoking one phone leaves the code alone, so a code already on show can still be scanned.
  EXPECT_EQ(one.value["pairingId"], before["pairingId"]);
  // The endpoint kept running, so this shows that a revocation holds from the next request and not
  // from the next start.
  auto refused = h.request({{"op", "capabilities"}, {"token", a.credential}});
  ASSERT_EQ(types_of(refused), "error");
  EXPECT_EQ(refused[0], json({{"type", "error"}, {"code", "unauthorized"}, {"message", kUnpairedMessage}}));

  auto all = h.call("handoff_revoke_all");
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(all.value["devices"], json::array());
  // Revoking all phones also rotates the code. Otherwise someone who had scanned the old one could
  // pair again right away.
  EXPECT_NE(all.value["pairingId"], before["pairingId"]);
  EXPECT_EQ(types_of(h.request({{"op", "capabilities"}, {"token", b.credential}})), "error");
}

TEST(HandoffEndpoint, RestoreAtStartFollowsTheFlag) {
  struct Row {
    json flag;
    bool restores;
  };
  // Only the boolean true restores. The text "true" counts as off, and the null row leaves the
  // setting out altogether.
  const Row rows[] = {{true, true}, {"true", false}, {false, false}, {nullptr, false}};
  for (const auto& row : rows) {
    HandoffHarness h;
    if (!row.flag.is_null()) h.set_setting("handoff.enabled", row.flag);
    restore_handoff_on_start(*h.app);
    if (row.restores) {
      // The restore runs in the background, so the test waits for its event before it looks at the
      // status.
      ASSERT_TRUE(h.wait_events("handoff_activity", 1)) << row.flag;
      EXPECT_EQ(h.events("handoff_activity")[0], json({{"state", "ready"}, {"message", nullptr}}));
      EXPECT_EQ(h.call("handoff_status").value["enabled"], true);
    } else {
      // There is no event to wait for when nothing should happen, so a short fixed time has to do.
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(h.events("handoff_activity").empty()) << row.flag;
      EXPECT_EQ(h.call("handoff_status").value["enabled"], false) << row.flag;
    }
  }
}

TEST(HandoffEndpoint, AFailedRestoreReportsTheWholeChain) {
  HandoffHarness h;
  h.set_setting("handoff.enabled", true);
  // The code is a number where text is expected, so reading the record fails after the flag has
  // already asked for a restore.
  h.set_setting(kPairingKey, json{{"invitationToken", 1}, {"devices", json::array()}});
  // This form runs in the calling thread, so its event can be read straight after it.
  restore_handoff(*h.app);
  auto activity = h.events("handoff_activity");
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0]["state"], "error");
  // The message joins the outer context and the inner cause with a colon, so the user sees which
  // value could not be read.
  const std::string message = activity[0]["message"];
  EXPECT_TRUE(message.starts_with("Invalid saved phone pairing configuration: invalid type: integer `1`")) << message;
  // The flag stays on, so a later launch tries again once the record is readable.
  EXPECT_EQ(h.setting("handoff.enabled"), json(true));
  EXPECT_TRUE(h.endpoint_id().empty()) << "the slot stays empty";
}

TEST(HandoffEndpoint, ARestoreThatMeetsAStopOrAStartDropsItsEndpoint) {
  // Both orders the user can cause while the restore is under way: a stop, or a start by hand.
  for (const char* command : {"handoff_stop", "handoff_start"}) {
    HandoffHarness h;
    h.set_setting("handoff.enabled", true);
    std::unique_lock hold(pairing_store_lock());  // the restore has begun and waits for the record
    // The restore runs until it needs the pairing record and then waits on the lock held here.
    // That keeps it halfway for as long as the test needs.
    std::thread restore([&] { restore_handoff(*h.app); });
    // The key is written after the restore noted its beginning and before it needs the record.
    const fs::path key = h.dir / "config/handoff/endpoint.key";
    // Waits at most five seconds, 500 times 10 ms. Once the key file exists, the restore is known
    // to be past its beginning.
    for (int i = 0; i < 500 && !fs::exists(key); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(key));
    // The command may need the same lock, so it runs in a thread of its own. Called here, it would
    // wait for a lock that this thread holds.
    auto answer = std::async(std::launch::async, [&] { return h.call(command); });
    // Gives the command time to register before the restore goes on. The order is likely this way,
    // but the checks below have to hold in any case.
    std::this_thread::sleep_for(100ms);
    hold.unlock();
    restore.join();
    auto r = answer.get();
    ASSERT_TRUE(r.ok) << command;
    const json status = h.call("handoff_status").value;
    if (std::string(command) == "handoff_stop") {
      EXPECT_EQ(status["enabled"], false) << "a restore installed after the stop";
    } else {
      EXPECT_EQ(status["endpointId"], r.value["endpointId"]);
    }
    // The dropped restore stays silent: it reports neither "ready" nor an error, since the user's
    // command has already settled the state.
    EXPECT_TRUE(h.events("handoff_activity").empty()) << command;
  }
}

// Each test begins with a running endpoint. The status member is the one from that start, so its
// code is out of date after the first successful pairing, and later codes must come from a new
// handoff_status.
class PhonePairing : public ::testing::Test {
 protected:
  void SetUp() override { status = h.start(); }
  // Sends the request as a phone would, with any code and credential. An optional that is empty
  // leaves its field out of the header, which is how the missing-field cases are made.
  std::vector<json> pair(const std::string& code, std::optional<std::string> credential,
                         std::optional<std::string> name = std::nullopt) {
    json header{{"op", "pair"}, {"token", code}};
    if (credential) header["deviceToken"] = *credential;
    if (name) header["deviceName"] = *name;
    return h.request(header);
  }
  json devices() { return h.call("handoff_status").value["devices"]; }
  HandoffHarness h;
  json status;
};

TEST_F(PhonePairing, AFreshCodePairsOnceAndRotates) {
  const std::string code = code_of(status);
  const std::string credential = random_credential();
  auto events = pair(code, credential, "Pixel");
  ASSERT_EQ(types_of(events), "paired");
  const std::string id = events[0]["deviceId"];
  EXPECT_EQ(id.size(), 32u);
  const json after = h.call("handoff_status").value;
  ASSERT_EQ(after["devices"].size(), 1u);
  EXPECT_EQ(after["devices"][0]["id"], id);
  EXPECT_EQ(after["devices"][0]["name"], "Pixel");
  // A successful pairing uses up the code, and a new one is on show at once.
  EXPECT_NE(code_of(after), code);
  ASSERT_TRUE(h.wait_events("handoff_paired", 1));
  // The event carries the pairing id of the code that was used and not of the new one, so a page
  // showing that code can tell that its own was scanned.
  EXPECT_EQ(h.events("handoff_paired")[0], json({{"pairingId", status["pairingId"]}, {"device", after["devices"][0]}}));
  // The phone's credential is stored as its SHA-256 only. The settings never hold the text that
  // opens the endpoint.
  EXPECT_EQ(h.setting(kPairingKey).value()["devices"][0]["tokenHash"], sha256_hex(credential));
  EXPECT_TRUE(h.events("handoff_activity").empty());

  // The same phone again with the stale code: same id, nothing written.
  const std::string file = h.settings_file();
  // The credential is looked up before the code is judged, so a phone that lost the first answer
  // can repeat its request. The name it sends this time is ignored.
  auto again = pair(code, credential, "Another name");
  ASSERT_EQ(types_of(again), "paired");
  EXPECT_EQ(again[0]["deviceId"], id);
  EXPECT_EQ(h.settings_file(), file);
  EXPECT_EQ(devices()[0]["name"], "Pixel");

  // A second phone with the used code.
  auto second = pair(code, random_credential());
  ASSERT_EQ(types_of(second), "error");
  EXPECT_EQ(second[0]["code"], "pairing_failed");
  EXPECT_EQ(second[0]["message"], "This pairing code is no longer valid. Scan a new code from Dividavido Zavozaduzo.");
  EXPECT_EQ(h.settings_file(), file);
}

TEST_F(PhonePairing, CredentialForms) {
  struct Row {
    const char* name;
    // A function, because the first row needs the code that is current when the row runs.
    std::function<std::optional<std::string>(const std::string& code)> credential;
    std::string code, message;
  };
  const Row rows[] = {
      {"credential equal to the code", [](const std::string& c) { return c; }, "pairing_failed",
       "Phone credential must differ from its pairing code"},
      {"31 characters", [](const std::string&) { return std::string(31, 'a'); }, "pairing_failed",
       "Invalid phone credential"},
      {"not hexadecimal", [](const std::string&) { return std::string(31, 'a') + "g"; }, "pairing_failed",
       "Invalid phone credential"},
      {"none", [](const std::string&) { return std::nullopt; }, "invalid_request", "Missing device credential"},
  };
  for (const auto& row : rows) {
    const std::string code = code_of(h.call("handoff_status").value);
    // A refused credential must not use up the code or write anything, so the file is compared
    // after each row.
    const std::string file = h.settings_file();
    auto events = pair(code, row.credential(code));
    ASSERT_EQ(types_of(events), "error") << row.name;
    EXPECT_EQ(events[0]["code"], row.code) << row.name;
    EXPECT_EQ(events[0]["message"], row.message) << row.name;
    EXPECT_EQ(h.settings_file(), file) << row.name;
  }
  // The code in the other case is another code: the same letters are not byte-equal.
  std::string code = code_of(h.call("handoff_status").value);
  std::string upper = code;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // A code made of digits alone has no other case, and then there is nothing to test.
  if (upper != code) {
    auto events = pair(upper, random_credential());
    EXPECT_EQ(events.at(0)["code"], "pairing_failed");
  }
  // The same code in another case as the credential is a different credential: accepted.
  if (upper != code) {
    EXPECT_EQ(types_of(pair(code, upper)), "paired");
  }
}

TEST_F(PhonePairing, TheHundredthPhoneIsTheLast) {
  PairingConfig c{random_hex_token(), {}};
  // Fills the record up to one below the limit of 100, with ids of 32 and hashes of 64 characters,
  // padded with zeros so that each one has a valid form and is different.
  for (int i = 0; i < 99; ++i)
    c.devices.push_back({fmt::format("{:032x}", i), "Phone", "2026-01-31T14:05:09+00:00", fmt::format("{:064x}", i)});
  // Written while the endpoint runs: the record is read from the settings at each pairing, so the
  // seeded code and phones count at once.
  h.set_setting(kPairingKey, write_pairing_config(c));
  ASSERT_EQ(types_of(pair(c.invitation_token, random_credential())), "paired");
  EXPECT_EQ(devices().size(), 100u);
  // The hundredth pairing rotated the code. With the new one, the refusal can come from the number
  // of phones and not from a used code.
  auto full = pair(code_of(h.call("handoff_status").value), random_credential());
  ASSERT_EQ(types_of(full), "error");
  EXPECT_EQ(full[0]["message"], "Too many paired phones. Revoke a phone before pairing another.");
}

TEST_F(PhonePairing, NamesAreNormalized) {
  struct Row {
    std::optional<std::string> name;
    std::string stored;
  };
  // Control characters are dropped, and a name with nothing left becomes "Phone", as does a
  // missing one. 100 letters are cut to 80.
  const Row rows[] = {
      {"\x01\x02\x03", "Phone"}, {std::string(100, 'z'), std::string(80, 'z')}, {std::nullopt, "Phone"}};
  for (const auto& row : rows) {
    auto events = pair(code_of(h.call("handoff_status").value), random_credential(), row.name);
    ASSERT_EQ(types_of(events), "paired");
    // New phones are added at the end, so the last entry belongs to the pairing just made.
    EXPECT_EQ(devices().back()["name"], row.stored);
  }
}

TEST_F(PhonePairing, AnInvalidRecordFailsThePairing) {
  h.set_setting(kPairingKey, json{{"invitationToken", std::string(32, 'a')}, {"devices", {json{{"id", "x"}}}}});
  const std::string file = h.settings_file();
  // The code sent is the one in the record, so the refusal is due to the broken device entry and
  // not to a wrong code.
  auto events = pair(std::string(32, 'a'), random_credential());
  ASSERT_EQ(types_of(events), "error");
  EXPECT_EQ(events[0]["code"], "pairing_failed");
  EXPECT_EQ(events[0]["message"], "Invalid saved phone pairing configuration");
  // A record that cannot be read is left as it is. Writing a new one over it would lose the phones
  // in it.
  EXPECT_EQ(h.settings_file(), file);
  ASSERT_TRUE(h.wait_events("handoff_activity", 1));
  EXPECT_EQ(h.events("handoff_activity")[0],
            json({{"state", "error"}, {"message", "Invalid saved phone pairing configuration"}}));
}

// Checking the code and rotating it have to be one step. If both phones could pass the check
// before either rotated it, one code would let in two.
TEST_F(PhonePairing, TwoPhonesOnOneCodeAtOnceGiveOneWinner) {
  const std::string code = code_of(status);
  auto a = std::async(std::launch::async, [&] { return pair(code, random_credential(), "A"); });
  auto b = std::async(std::launch::async, [&] { return pair(code, random_credential(), "B"); });
  const std::string results = types_of(a.get()) + "," + types_of(b.get());
  EXPECT_TRUE(results == "paired,error" || results == "error,paired") << results;
  EXPECT_EQ(devices().size(), 1u);
}

TEST_F(PhonePairing, AMigratedLegacyCodePairs) {
  // Stopped first and the record removed, so that the next start finds no saved code and turns to
  // the old token file.
  h.call("handoff_stop");
  {
    auto store = open_config_store(*h.app);
    (*store)->remove(kPairingKey);
    // Saved to disk, so the record is gone there as well and not just in the open store.
    ASSERT_TRUE((*store)->save().has_value());
  }
  const std::string legacy = "00112233445566778899aabbccddeeff";
  // The line break after the code must not become part of it, or the pairing below would fail.
  std::ofstream(h.dir / "config/handoff/token") << legacy << "\n";
  h.start();
  // The old file goes once its code is in the settings, so a later start cannot bring a used code
  // back.
  EXPECT_FALSE(fs::exists(h.dir / "config/handoff/token"));
  EXPECT_EQ(types_of(pair(legacy, random_credential())), "paired");
}

}  // namespace
}  // namespace dz::test
