/*
 * Checks how an endpoint's secret key is made, turned into an id and kept on disk. The key is a
 * 32-byte seed, from which the public key and its 64-digit hex id follow, and the file
 * endpoint.key holds just those bytes. Loading creates a missing file, replaces one of the wrong
 * size and refuses one it cannot read. Tests with files work in a temporary folder of their own
 * and remove it at the end.
 */
#include "platform/p2p/keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using dz::p2p::load_or_create_key;
using dz::p2p::parse_endpoint_id;
using dz::p2p::SecretKey;

namespace {

fs::path fresh_folder(const std::string& name) {
  // The process id keeps parallel runs apart, the name the tests within a run. The folder returned
  // does not exist yet, so cleaning up means removing its parent.
  fs::path root = fs::temp_directory_path() / ("dz-p2p-keys-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(root);
  return root / "handoff";
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the caller loads it.
  std::ofstream(path, std::ios::binary) << bytes;
}

mode_t mode_of(const fs::path& path) {
  // Starts zeroed: if stat fails, the mode is 0 and matches no expected value. The mask drops the
  // file type bits.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(EndpointKey, IdIsTheLowerCaseHexOfThePublicKeyAndSurvivesTheSeed) {
  SecretKey key = SecretKey::generate();
  std::string id = key.id();
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  SecretKey again = SecretKey::from_seed(key.seed());
  EXPECT_EQ(again.id(), id);
  auto parsed = parse_endpoint_id(id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, key.public_key());
  EXPECT_NE(SecretKey::generate().id(), id);
}

TEST(EndpointKey, ParsingAnIdRefusesWhatIsNotSixtyFourHexDigits) {
  std::string good(64, 'a');
  // One digit short, one too many, the right length with a letter that is not hex, and nothing at
  // all.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), good.substr(0, 63) + "g", std::string()}) {
    EXPECT_FALSE(parse_endpoint_id(bad)) << bad;
  }
  // Parsing takes upper case too, although id() writes lower case only.
  EXPECT_TRUE(parse_endpoint_id(std::string(64, 'F')));
}

TEST(EndpointKey, FirstStartWritesAPrivateKeyFileThatTheNextStartReuses) {
  fs::path folder = fresh_folder("first");
  auto first = load_or_create_key(folder);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->created);
  fs::path file = folder / "endpoint.key";
  EXPECT_EQ(fs::file_size(file), 32u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  auto second = load_or_create_key(folder);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->created);
  EXPECT_FALSE(second->regenerated);
  EXPECT_EQ(second->key.id(), first->key.id());
  fs::remove_all(folder.parent_path());
}

TEST(EndpointKey, AFileOfAnotherSizeIsReplacedByANewKey) {
  // Empty, one byte to either side of the right 32, and twice as long.
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    fs::path folder = fresh_folder("size" + std::to_string(size));
    write_bytes(folder / "endpoint.key", std::string(size, 'k'));
    auto loaded = load_or_create_key(folder);
    ASSERT_TRUE(loaded) << size << ": " << loaded.error();
    EXPECT_TRUE(loaded->regenerated) << size;
    EXPECT_EQ(fs::file_size(folder / "endpoint.key"), 32u) << size;
    // A second load must find the replacement key, which shows that it was stored and not only
    // returned.
    auto again = load_or_create_key(folder);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->key.id(), loaded->key.id()) << size;
    fs::remove_all(folder.parent_path());
  }
}

TEST(EndpointKey, AKeyFileThatCannotBeReadFailsAndIsLeftAlone) {
  // A folder where the file should be: it exists but cannot be read as a key.
  fs::path folder = fresh_folder("unreadable");
  fs::create_directories(folder / "endpoint.key" / "inside");
  auto loaded = load_or_create_key(folder);
  ASSERT_FALSE(loaded);
  // rfind from position 0 can match only at the start, so this is a prefix test; the reason after
  // it is left open.
  EXPECT_EQ(loaded.error().rfind("failed to read " + (folder / "endpoint.key").string() + ": ", 0), 0u)
      << loaded.error();
  EXPECT_TRUE(fs::is_directory(folder / "endpoint.key" / "inside"));

  // A dangling symbolic link is not a missing file either.
  fs::path other = fresh_folder("dangling");
  fs::create_directories(other);
  // A check that follows the link would report no file here. Creating a key on that answer would
  // disturb the link, hence the check that it is still there.
  fs::create_symlink(other / "nowhere", other / "endpoint.key");
  auto dangling = load_or_create_key(other);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().rfind("failed to read ", 0), 0u) << dangling.error();
  EXPECT_TRUE(fs::is_symlink(other / "endpoint.key"));
  fs::remove_all(folder.parent_path());
  fs::remove_all(other.parent_path());
}

TEST(EndpointKey, TheKeyBytesAreTheSeed) {
  fs::path folder = fresh_folder("seed");
  std::string seed(32, '\0');
  // Runs from 0 to 31 * 7 = 217, so the seed holds a zero byte and bytes above 127, which handling
  // it as text could damage.
  for (int i = 0; i < 32; ++i) seed[static_cast<std::size_t>(i)] = static_cast<char>(i * 7);
  write_bytes(folder / "endpoint.key", seed);
  auto loaded = load_or_create_key(folder);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->regenerated);
  // The length is given because the seed starts with a zero byte, where a C string would end.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded->key.seed().data()), 32), seed);
  EXPECT_EQ(slurp(folder / "endpoint.key"), seed);
  fs::remove_all(folder.parent_path());
}
