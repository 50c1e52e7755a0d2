// The embedded front end against the folder it was made from, and the policy sent with pages.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "context/app_context.hpp"
#include "context/asset_table.hpp"

namespace dz::context {
namespace {

namespace fs = std::filesystem;

// Compares the embedded asset table with the build folder on disk, then checks the page policy and
// the app identity derived from it. The folder is read into a map keyed like the table, with a
// leading slash and forward slashes, and that map serves both the byte comparison and the expected
// script hashes. Hashes are recomputed here with OpenSSL, so the table's own values are checked
// independently. The remaining tests build the app context from the same table and examine its
// identity, its policy header and version parsing.
std::map<std::string, std::string> dist_files() {
  std::map<std::string, std::string> out;
  const fs::path root = DZ_EMBEDDED_DIST;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out["/" + fs::relative(e.path(), root).generic_string()] = ss.str();
  }
  return out;
}

// Gives a policy source with its single quotes included. The 32 digest bytes become 44 base64
// characters plus a closing NUL, which fits the 64-byte buffer and lets it be read as a C string.
std::string csp_sha256(const std::string& data) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(EmbeddedAssets, EveryBuiltFileIsFoundAndDecodesToItsBytes) {
  const auto files = dist_files();
  // An empty folder would let the loop below pass without comparing anything, so the entry page
  // must be there first.
  ASSERT_TRUE(files.count("/index.html")) << DZ_EMBEDDED_DIST;
  const auto& assets = EmbeddedAssets::embedded();
  for (const auto& [path, bytes] : files) {
    auto got = assets.get_asset(path);
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(*got, bytes) << path;
  }
  const auto pairs = assets.iter_assets();
  // The loop above proves that no built file is missing from the table; equal counts catch extra
  // entries left in it.
  EXPECT_EQ(pairs.size(), files.size());
  for (const auto& [path, body] : pairs) {
    // Bodies come out as stored: brotli streams that decode to the file.
    EXPECT_EQ(brotli_decode(body, body.size()).value_or("<not brotli>"), files.at(std::string(path))) << path;
  }
}

// Keys match byte for byte: no slash is added or trimmed and case counts. Trying other spellings
// is left to the caller, as asset_candidates does.
TEST(EmbeddedAssets, LookupIsExact) {
  const auto& assets = EmbeddedAssets::embedded();
  struct Case {
    const char* path;
    bool found;
  } cases[] = {
      {"/index.html", true},
      {"index.html", false},
      {"/INDEX.html", false},
      {"/index.html/", false},
      {"//index.html", false},
      {"/index.htm", false},
      {"", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(assets.get_asset(c.path).has_value(), c.found) << c.path;
}

TEST(EmbeddedAssets, ScriptHashesCoverEveryScriptInPathOrder) {
  std::vector<std::string> expected;
  // The map iterates in path order, so the hashes are collected in the order the vector
  // comparisons below require.
  for (const auto& [path, bytes] : dist_files())
    if (path.ends_with(".js")) expected.push_back(csp_sha256(bytes));
  const auto& assets = EmbeddedAssets::embedded();
  EXPECT_EQ(assets.csp_hashes("/index.html"), expected);
  // The path asked for does not select the hashes: a script path gets the same full list as the
  // page.
  EXPECT_EQ(assets.csp_hashes("/assets/whatever.js"), expected);
  // 53 is two quotes, the 7 characters of "sha256-" and 44 of base64.
  for (const auto& h : expected) EXPECT_EQ(h.size(), 53u);
}

TEST(EmbeddedAssets, BrokenStreamDoesNotDecode) { EXPECT_FALSE(brotli_decode("definitely not brotli", 8).has_value()); }

// The front end is built with the identity the backend reports: one generated source for both.
TEST(AppContext, FrontEndBuiltWithTheSameIdentity) {
  const AppContext c = build_app_context(EmbeddedAssets::embedded());
  std::ifstream in(fs::path(DZ_BINARY_DIR) / "generated" / "build_identity.json");
  const auto front = nlohmann::json::parse(in);
  EXPECT_EQ(front["productName"], c.product_name);
  // The page asks the backend for the version: baked in, a new version would rebuild the front end.
  EXPECT_FALSE(front.contains("version"));
  EXPECT_EQ(front["identifier"], c.identifier);
  // The URL scheme is compared with the first desktop scheme only, so reordering that list would
  // break this check.
  EXPECT_EQ(front["urlScheme"], c.plugins["deep-link"]["desktop"]["schemes"][0]);
  const auto page = EmbeddedAssets::embedded().get_asset("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>" + c.product_name + "</title>"), std::string::npos) << *page;
}

TEST(AppContext, PolicyAndIdentity) {
  const AppContext c = build_app_context(EmbeddedAssets::embedded());
  EXPECT_EQ(c.product_name, "Dividavido Zavozaduzo");
  // The version is pinned as text here and as three numbers below; a version bump has to change
  // both.
  EXPECT_EQ(c.version, "1.2.1");
  EXPECT_EQ(c.identifier, "com.dividavido.zavozaduzo");
  EXPECT_EQ(c.package.version.major, 1u);
  EXPECT_EQ(c.package.version.minor, 2u);
  EXPECT_EQ(c.package.version.patch, 1u);
  EXPECT_EQ(c.plugins["deep-link"]["desktop"]["schemes"], nlohmann::json::array({"dividavido"}));
  EXPECT_EQ(c.plugins["deep-link"]["mobile"], nlohmann::json::array());

  // Short made-up hashes are enough, since they are only appended to script-src, after its own
  // sources and in the order given.
  const std::string h =
      csp_header(c.security.csp, {"'sha256-A'", "'sha256-B'"}, c.security.dangerous_disable_asset_csp_modification);
  EXPECT_NE(h.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-A' 'sha256-B'"), std::string::npos) << h;
  // Inline styles stay allowed; inline scripts and eval never are.
  EXPECT_NE(h.find("style-src 'self' 'unsafe-inline'; "), std::string::npos) << h;
  // The opening quote in the search text matters: without it, the permitted 'wasm-unsafe-eval'
  // would match too.
  EXPECT_EQ(h.find("'unsafe-eval'"), std::string::npos) << h;
  EXPECT_NE(h.find("object-src 'none'"), std::string::npos);
  // Local media plays from the loopback media server and from blobs; nothing else is added there.
  EXPECT_NE(h.find("; media-src 'self' asset: http://asset.localhost data: blob: http://127.0.0.1:*; "),
            std::string::npos)
      << h;
  // Matching the start of the header pins the order of the directives as well as their sources.
  EXPECT_TRUE(
      h.starts_with("base-uri 'self'; connect-src 'self' ipc: http://ipc.localhost asset: "
                    "http://asset.localhost data: blob:; default-src 'self'"))
      << h;
  // An exempt script-src gets nothing added.
  EXPECT_EQ(csp_header({{"script-src", {"'self'"}}}, {"'sha256-A'"}, {"script-src"}), "script-src 'self'");
}

// Exactly three numeric parts are required. In "10.0.3-beta.1+abc" the pre-release is "beta.1": it
// starts after the dash and stops before the plus sign.
TEST(AppContext, ParsesVersions) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t major, minor, patch;
    const char* pre;
  } cases[] = {
      {"1.2.1", true, 1, 2, 1, ""}, {"10.0.3-beta.1+abc", true, 10, 0, 3, "beta.1"},
      {"1.2", false, 0, 0, 0, ""},  {"1.x.3", false, 0, 0, 0, ""},
      {"", false, 0, 0, 0, ""},     {"1.2.3.4", false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    // This has to be an ASSERT: going on after a mismatch could dereference an empty result below.
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
  }
}

}  // namespace
}  // namespace dz::context
