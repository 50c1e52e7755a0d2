// Versions, minisign keys and signatures, and release manifests.
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "shell/plugins/base64.hpp"
#include "shell/plugins/updater.hpp"

namespace dz::shell::plugins::update {

namespace {

// Turns the texts around an update into checked values: versions that can be ordered, a public
// key, the manifest entry of one platform, and a verdict on a package's signature. The texts are
// cut up as string views, so the string behind them has to outlive the pieces. parse_manifest
// relies on parse_version, whose result compare_versions orders, and parse_public_key supplies the
// key id and key that verify_file_signature needs. Malformed input comes back as a failed Result
// with a message.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty pieces are kept and there is at least one piece: "1..2" gives "1", "" and "2". Callers
// count on this to notice missing parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

bool ensure_sodium() {
  // Initialised once, even with several threads calling. sodium_init answers 1 when the library
  // was already started, hence the test for >= 0 instead of 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The lines of a minisign file, without line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Blank lines at the end are dropped, while those in between stay, so callers can insist on an
  // exact number of lines.
  std::vector<std::string_view> out;
  for (auto line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
  }
  while (!out.empty() && trim(out.back()).empty()) out.pop_back();
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: what follows it is, byte for byte, the comment text
// that was signed.
constexpr std::string_view kTrusted = "trusted comment: ";

// A configured text that is a minisign file, or that file as Base64.
std::string file_text(std::string_view configured) {
  const auto t = trim(configured);
  if (t.starts_with(kUntrusted)) return std::string(t);
  if (auto decoded = base64_decode(t); decoded && decoded->starts_with(kUntrusted)) return *decoded;
  // Neither form matched, so the trimmed text goes back as it is; this is how a bare key line
  // reaches parse_public_key.
  return std::string(t);
}

}  // namespace

namespace {

// Pre-release and build identifiers: ASCII letters, digits and hyphens, never empty.
bool valid_identifiers(std::string_view ids) {
  // Empty text splits into one empty identifier, so "1.2.3-" and "1.2.3+" are refused here.
  for (auto id : split(ids, '.')) {
    if (id.empty()) return false;
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  std::string_view s = trim(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  // A version names folders and files: nothing but the characters of a semantic version.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(s.substr(plus + 1))) return fail("invalid version: " + std::string(text));
    // Build metadata is checked and then left out of the result, so versions that differ only in
    // it compare equal. It has to go before the search for '-', because it may contain hyphens
    // itself: "1.2.3+a-b" has no pre-release part.
    s = s.substr(0, plus);
  }
  Version v;
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    const auto pre = s.substr(dash + 1);
    if (!valid_identifiers(pre)) return fail("invalid version: " + std::string(text));
    for (auto id : split(pre, '.')) v.pre.emplace_back(id);
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return fail("invalid version: " + std::string(text));
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    const auto p = parts[i];
    // Leading zeros are not semantic versions ("01.2.3").
    if (!all_digits(p) || (p.size() > 1 && p[0] == '0')) return fail("invalid version: " + std::string(text));
    // from_chars reports a number too large for 64 bits as an error, so an oversized field is
    // refused instead of wrapping round.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), *fields[i]);
    if (ec != std::errc() || end != p.data() + p.size()) return fail("invalid version: " + std::string(text));
  }
  return v;
}

// Answers -1, 0 or 1. For example 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0: the first step
// is decided by the number of identifiers, the second by text, the last by having no pre-release.
int compare_versions(const Version& a, const Version& b) {
  const auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release sorts before its release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      if (int c = cmp(x.size(), y.size())) return c;  // no leading zeros: longer is larger
      if (int c = cmp(x.compare(y), 0)) return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = cmp(x.compare(y), 0)) {
      return c;
    }
  }
  return cmp(a.pre.size(), b.pre.size());
}

Result<PublicKey> parse_public_key(std::string_view text) {
  // Must stay a named local: `lines` and `key_line` point into it.
  const std::string file = file_text(text);
  const auto lines = lines_of(file);
  std::string_view key_line;
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted))
    key_line = lines[1];
  else if (lines.size() == 1)
    key_line = lines[0];
  else
    return fail("the update key is not a minisign public key");
  // The decoded key is 2 bytes of algorithm, 8 of key id and 32 of key, 42 together. The exact
  // size check keeps the copies below within bounds.
  auto raw = base64_decode(trim(key_line));
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return fail("the update key is not a minisign public key");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

// Two signatures must hold under the same key: one over the package, and one over that signature
// joined with the trusted comment. The key id comparison only tells a different key apart early;
// it proves nothing by itself.
Result<> verify_file_signature(const PublicKey& key, std::string_view signature, const fs::path& file) {
  if (!ensure_sodium()) return fail("the signature library could not start");
  const std::string text = file_text(signature);
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("the update signature is malformed");
  auto sig = base64_decode(trim(lines[1]));
  auto global = base64_decode(trim(lines[3]));
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the second signature comes bare,
  // as 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return fail("the update signature is malformed");
  // "ED" signs the 64-byte BLAKE2b digest of the package, "Ed" the package's own bytes.
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return fail("the update signature uses an unknown algorithm");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return fail("the update was signed with another key");
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("could not read " + file.string());
  bool ok = false;
  if (prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buf(1 << 16);
    // The last read usually comes up short and ends the loop, yet its bytes still count: a
    // 100,000-byte file arrives as 65,536 and then 34,464 bytes. Hence gcount is used, not the
    // stream's state.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (in.gcount() > 0)
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()),
                                  static_cast<unsigned long long>(in.gcount()));
    }
    if (in.bad()) return fail("could not read " + file.string());
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    ok = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key.data()) == 0;
  } else {
    // This form needs the whole package in memory, since the signature covers the bytes themselves
    // and the check takes a single buffer.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("could not read " + file.string());
    ok = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                     key.key.data()) == 0;
  }
  if (!ok) return fail("the update's signature does not match its package");
  // The trusted comment is signed together with the signature.
  std::string signed_comment(sig_bytes, sig_bytes + crypto_sign_BYTES);
  // The prefix is not part of the signed message. The line is not trimmed either, as any changed
  // byte would make the check fail.
  signed_comment.append(lines[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail("the update signature's trusted comment was changed");
  return {};
}

std::string_view current_platform() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

Result<Manifest> parse_manifest(std::string_view body, std::string_view platform) {
  // With exceptions switched off, a syntax error gives a discarded value, which the next line
  // turns into a failure.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("the release manifest is not a JSON object");
  // A missing key and a value of another type are treated alike: fatal for the version, empty text
  // for notes and date.
  const auto text = [&j](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Manifest m;
  auto version = text("version");
  if (!version) return fail("the release manifest has no version");
  // Shown as JSON: the text may hold control characters. Space around it would reach file names.
  auto parsed = parse_version(*version);
  if (!parsed || trim(*version) != *version)
    return fail("the release manifest's version is invalid: " + nlohmann::json(*version).dump());
  // Keeps the text without its leading 'v' but with any build metadata, which `parsed` lacks:
  // "v1.2.3+5" is stored as "1.2.3+5".
  m.version = *version;
  if (m.version.starts_with('v')) m.version.erase(0, 1);
  m.parsed = *parsed;
  m.notes = text("notes").value_or("");
  m.pub_date = text("pub_date").value_or("");
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object()) return fail("the release manifest lists no platforms");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object())
    return fail("the release manifest has no package for " + std::string(platform));
  auto url = entry->find("url");
  auto sig = entry->find("signature");
  if (url == entry->end() || !url->is_string() || sig == entry->end() || !sig->is_string())
    return fail("the release manifest's " + std::string(platform) + " entry needs a url and a signature");
  m.url = url->get<std::string>();
  // Only known to be a string at this point; its form is checked by verify_file_signature.
  m.signature = sig->get<std::string>();
  return m;
}

}  // namespace dz::shell::plugins::update
