// The pairing record's rules: names, dates, validation, credentials and the legacy code file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "harness.hpp"
#include "src/handoff/pairing_store.hpp"
#include "src/settings/config.hpp"

namespace dz::test {
namespace {

using namespace dz::handoff;

// Controls are dropped, outer spaces trimmed and the rest cut to 80 characters; a name with
// nothing left becomes "Phone". In the row with "xyz", 79 letters, a space and three more make 83
// characters: the cut keeps 80, and a second trim takes the trailing space, leaving 79. The
// two-byte letter ends in 0x85, the same byte that ends NEL, so controls must be recognised by
// character and not by byte.
TEST(PairingStore, NormalizesDeviceNames) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"\x01\x02 \t\x7f", "Phone"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {"Pi\x07xel 8 ", "Pixel 8"},
      {"  Anna's phone  ", "Anna's phone"},
      {std::string(78, 'b') + " x", std::string(78, 'b') + " x"},
      {std::string(79, 'b') + " xyz", std::string(79, 'b')},  // the cut leaves a trailing space
      {"\xc2\x85\xc2\xa0Telefon\xe3\x80\x80", "Telefon"},     // NEL is a control, NBSP and U+3000 are spaces
      {std::string(81, 'a').replace(0, 2, "\xd9\x85"), "\xd9\x85" + std::string(79, 'a')},  // 80 characters, not bytes
      {"", "Phone"},
  };
  for (const auto& r : rows) EXPECT_EQ(normalize_device_name(r.in), r.out) << r.in;
}

// The rows cover the calendar (29 February passes in 2024 but not in 2025), the separator (T, t or
// a space), and the offset, which is required and stays below 24 hours. Second 60 is accepted as a
// leap second, and a decimal point needs at least one digit after it.
TEST(PairingStore, ReadsRfc3339Dates) {
  struct Row {
    const char* text;
    bool ok;
  };
  const Row rows[] = {
      {"2026-01-31T14:05:09+00:00", true},
      {"2026-01-31 14:05:09Z", true},
      {"2026-01-31t14:05:09.123456789-05:30", true},
      {"2024-02-29T00:00:00Z", true},
      {"2026-02-30T00:00:00Z", false},
      {"2025-02-29T00:00:00Z", false},
      {"2026-01-31T14:05:09Zx", false},
      {"2026-01-31T14:05:09", false},
      {"2026-01-31T24:00:00Z", false},
      {"2026-01-31T23:59:60Z", true},
      {"2026-01-31T14:05:09.Z", false},
      {"2026-01-31T14:05:09+24:00", false},
      {"2026-1-31T14:05:09Z", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_rfc3339(r.text), r.ok) << r.text;
  EXPECT_TRUE(is_rfc3339(rfc3339_utc_now())) << rfc3339_utc_now();
  // Dates are written with a numeric offset, though the reader also takes Z.
  EXPECT_TRUE(rfc3339_utc_now().ends_with("+00:00"));
}

DeviceCredential device(std::string id, std::string hash, std::string name = "Phone",
                        std::string at = "2026-01-31T14:05:09+00:00") {
  // The parameters put id and hash first because the rows vary them most; the record itself is
  // ordered id, name, date, hash.
  return {std::move(id), std::move(name), std::move(at), std::move(hash)};
}

// There are two messages: a bad code or too many devices fails the configuration, while a fault in
// or between devices fails the device record.
TEST(PairingStore, ValidatesRecords) {
  const std::string id1(32, 'a'), id2(32, 'b'), h1(64, '1'), h2(64, '2');
  const std::string code(32, 'c');
  struct Row {
    const char* name;
    PairingConfig config;
    std::string error;  // empty: valid
  };
  std::vector<DeviceCredential> hundred, hundred_one;
  // The counter is padded to 32 and 64 hex digits, so ids and hashes are all distinct and well
  // formed. Index 100 goes into the longer list alone, which leaves the count as the one
  // difference between the two.
  for (int i = 0; i < 101; ++i) {
    auto d = device(fmt::format("{:032x}", i), fmt::format("{:064x}", i));
    if (i < 100) hundred.push_back(d);
    hundred_one.push_back(d);
  }
  // Ids are compared with their case, so 32 times "a" and 32 times "A" are two devices. A hash may
  // not repeat even under different ids, since a credential has to lead to one device.
  const std::vector<Row> rows = {
      {"empty", {code, {}}, ""},
      {"upper-case code", {std::string(32, 'C'), {}}, ""},
      {"short code", {std::string(31, 'c'), {}}, "Invalid saved phone pairing configuration"},
      {"100 devices", {code, hundred}, ""},
      {"101 devices", {code, hundred_one}, "Invalid saved phone pairing configuration"},
      {"same id", {code, {device(id1, h1), device(id1, h2)}}, "Invalid saved phone device record"},
      {"same id, other case", {code, {device(id1, h1), device(std::string(32, 'A'), h2)}}, ""},
      {"same hash", {code, {device(id1, h1), device(id2, h1)}}, "Invalid saved phone device record"},
      {"leading space", {code, {device(id1, h1, " Phone")}}, "Invalid saved phone device record"},
      {"empty name", {code, {device(id1, h1, "")}}, "Invalid saved phone device record"},
      {"81 characters", {code, {device(id1, h1, std::string(81, 'x'))}}, "Invalid saved phone device record"},
      {"30 February", {code, {device(id1, h1, "Phone", "2026-02-30T00:00:00Z")}}, "Invalid saved phone device record"},
      {"space for T", {code, {device(id1, h1, "Phone", "2026-02-03 00:00:00Z")}}, ""},
      {"short hash", {code, {device(id1, std::string(63, '1'))}}, "Invalid saved phone device record"},
  };
  for (const auto& r : rows) {
    auto v = validate_pairing_config(r.config);
    // Success is turned into an empty string, so a single comparison checks both the verdict and
    // the message.
    EXPECT_EQ(v ? std::string() : v.error().message(), r.error) << r.name;
  }
}

// The lookup hashes the text exactly as presented and compares digests. Another letter case, one
// more digit or a character outside hex therefore finds nothing, even though the upper-case form
// is the same number.
TEST(PairingStore, FindsDevicesByExactCredential) {
  const std::string credential = "0123456789abcdef0123456789abcdef";
  std::vector<DeviceCredential> devices = {device(std::string(32, 'a'), sha256_hex(credential))};
  EXPECT_EQ(find_device_by_token(devices, credential), std::string(32, 'a'));
  EXPECT_EQ(find_device_by_token(devices, "0123456789ABCDEF0123456789ABCDEF"), std::nullopt);
  EXPECT_EQ(find_device_by_token(devices, credential + "0"), std::nullopt);
  EXPECT_EQ(find_device_by_token(devices, "g123456789abcdef0123456789abcdef"), std::nullopt);
  // A stored hash in upper case never matches: the digest is lower case.
  std::string upper = sha256_hex(credential);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(find_device_by_token({device(std::string(32, 'a'), upper)}, credential), std::nullopt);
}

TEST(PairingStore, RotationNeverGivesTheOldCodeOrACredential) {
  PairingConfig c{random_hex_token(), {}};
  for (int i = 0; i < 50; ++i) {
    const std::string before = c.invitation_token;
    // Rotation changes the configuration in place and also returns the new code, so each round
    // starts from the code of the round before.
    const std::string after = rotate_invitation_token(c);
    EXPECT_NE(after, before);
    EXPECT_EQ(after, c.invitation_token);
    EXPECT_TRUE(is_hex(after, 32));
    EXPECT_EQ(find_device_by_token(c.devices, after), std::nullopt);
  }
}

// Each test gets a fresh fixture, and with it a new folder and settings file, so no pairing record
// is carried over from another test.
class PairingRecord : public ::testing::Test {
 protected:
  HandoffHarness h;
  fs::path legacy() const { return h.dir / "config" / "handoff" / "token"; }
  void write_legacy(const std::string& text) {
    fs::create_directories(legacy().parent_path());
    std::ofstream(legacy(), std::ios::binary) << text;
  }
  // A missing record reads as JSON null, which fails an is_object() check instead of throwing.
  json record() const { return h.setting(kPairingKey).value_or(json()); }
};

TEST_F(PairingRecord, FirstUseCreatesTheRecordOnceAndLaterCallsWriteNothing) {
  ASSERT_TRUE(h.call("handoff_status").ok);
  const json first = record();
  ASSERT_TRUE(first.is_object());
  const std::string code = first["invitationToken"];
  EXPECT_TRUE(is_hex(code, 32));
  // Comparing the code with its lower-cased copy shows that a new code has no upper-case letters;
  // a migrated one keeps its case.
  EXPECT_EQ(code, [&] {
    std::string lower = code;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
    return lower;
  }());
  EXPECT_EQ(first["devices"], json::array());
  // The bytes are compared, not just the code, so any change to the file by the second call would
  // show.
  const std::string file = h.settings_file();
  ASSERT_TRUE(h.call("handoff_status").ok);
  EXPECT_EQ(h.settings_file(), file);
}

TEST_F(PairingRecord, MigratesTheLegacyCode) {
  struct Row {
    std::string contents;
    bool kept;
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // Line breaks around a good code are ignored. The others are replaced by a new code: 31 digits
  // are one too few, 31 digits and a "g" have the right length but are not hex, and the last is
  // empty.
  const Row rows[] = {
      {"\n\n" + upper + "\n\n", true},
      {std::string(31, 'a'), false},
      {std::string(31, 'a') + "g", false},
      {"", false},
  };
  for (const auto& row : rows) {
    {
      // The old code is looked at when no record exists, so the record left by the previous row
      // has to go first. Without this, the later rows would read back the first row's code.
      auto store = open_config_store(*h.app);
      (*store)->remove(kPairingKey);
      ASSERT_TRUE((*store)->save().has_value());
    }
    write_legacy(row.contents);
    ASSERT_TRUE(h.call("handoff_status").ok) << row.contents;
    const std::string code = record()["invitationToken"];
    if (row.kept)
      EXPECT_EQ(code, upper);
    else
      EXPECT_TRUE(is_hex(code, 32) && code != row.contents) << row.contents;
    // The old file is removed whether its code was kept or replaced.
    EXPECT_FALSE(fs::exists(legacy())) << row.contents;
  }
}

TEST_F(PairingRecord, AnUnreadableLegacyFileStopsTheCreation) {
  fs::create_directories(legacy());  // a folder cannot be read as text
  auto r = h.call("handoff_status");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "internal_error");
  EXPECT_EQ(r.value["message"], "Failed to read existing phone pairing code");
  // The failed read must leave no record behind; a newly made code would otherwise silently take
  // the place of the old one.
  EXPECT_FALSE(h.setting(kPairingKey).has_value());
}

// A broken record is reported and left as it is, never repaired or overwritten. Wrong keys, types
// or code give the configuration message; well-formed devices that clash give the device message.
TEST_F(PairingRecord, BrokenRecordsFailEveryCommandButStop) {
  const std::string code(32, 'c');
  const json good_device = {{"id", std::string(32, 'a')},
                            {"name", "Phone"},
                            {"pairedAt", "2026-01-31T14:05:09Z"},
                            {"tokenHash", std::string(64, '1')}};
  json extra = good_device;
  extra["colour"] = "red";
  struct Row {
    const char* name;
    json value;
    const char* message;
  };
  const Row rows[] = {
      {"extra key",
       {{"invitationToken", code}, {"devices", json::array()}, {"x", 1}},
       "Invalid saved phone pairing configuration"},
      {"missing key", {{"invitationToken", code}}, "Invalid saved phone pairing configuration"},
      {"number for string",
       {{"invitationToken", 5}, {"devices", json::array()}},
       "Invalid saved phone pairing configuration"},
      {"device with an extra key",
       {{"invitationToken", code}, {"devices", {extra}}},
       "Invalid saved phone pairing configuration"},
      {"short code",
       {{"invitationToken", "abc"}, {"devices", json::array()}},
       "Invalid saved phone pairing configuration"},
      {"duplicate device",
       {{"invitationToken", code}, {"devices", {good_device, good_device}}},
       "Invalid saved phone device record"},
  };
  for (const auto& row : rows) {
    h.set_setting(kPairingKey, row.value);
    // Regenerating and revoking all would write a new record, so they show that a command does not
    // replace what it could not read.
    for (const char* command : {"handoff_status", "handoff_start", "handoff_regenerate_token", "handoff_revoke_all"}) {
      auto r = h.call(command);
      EXPECT_FALSE(r.ok) << row.name << " " << command;
      EXPECT_EQ(r.value, json({{"code", "internal_error"}, {"message", row.message}})) << row.name << " " << command;
    }
    // This command needs an argument, so it stands outside the loop.
    auto revoke = h.call("handoff_revoke_device", {{"deviceId", std::string(32, 'a')}});
    EXPECT_EQ(revoke.value.value("message", ""), row.message) << row.name;
    // Stopping does not depend on the pairing record: it succeeds, leaves the broken value
    // untouched and still saves the endpoint as disabled.
    EXPECT_TRUE(h.call("handoff_stop").ok);
    EXPECT_EQ(h.setting(kPairingKey), row.value) << row.name;
    EXPECT_EQ(h.setting("handoff.enabled"), json(false));
  }
}

}  // namespace
}  // namespace dz::test
