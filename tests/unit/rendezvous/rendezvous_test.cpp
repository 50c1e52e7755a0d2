// dz-rendezvous as a child program on 127.0.0.1:0, driven through the client of platform/p2p and
// raw HTTP for what the client would never send.
#include "platform/p2p/rendezvous.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/wait.h>

#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/child_program.hpp"

using namespace std::chrono_literals;
namespace rv = dz::p2p::rendezvous;
using dz::p2p::SecretKey;
using nlohmann::json;

namespace {

constexpr const char* kTurnSecret = "a-test-secret";

class Rendezvous : public ::testing::Test {
 protected:
  void SetUp() override {
    secret_file_ = dir_.path / "turn-secret";
    std::ofstream(secret_file_) << kTurnSecret << "\n";
    child_ = std::make_unique<dz::test::ChildProgram>(std::vector<std::string>{
        DZ_RENDEZVOUS, "--listen", "127.0.0.1:0", "--turn-secret-file", secret_file_.string(), "--turn-uri",
        "turn:127.0.0.1:3478", "--turn-ttl", "300"});
    auto line = child_->wait_line([](const std::string& l) { return l.starts_with("listening on "); }, 10s);
    ASSERT_TRUE(line) << child_->output();
    port_ = std::stoi(line->substr(line->rfind(':') + 1));
    url_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  rv::Client client() { return rv::Client::create(url_).value(); }
  httplib::Client raw() { return httplib::Client("127.0.0.1", port_); }

  int put_raw(const std::string& id, const std::string& body) {
    auto res = raw().Put("/v1/records/" + id, body, "application/json");
    return res ? res->status : -1;
  }

  dz::test::ScratchFolder dir_;
  std::filesystem::path secret_file_;
  std::unique_ptr<dz::test::ChildProgram> child_;
  int port_ = 0;
  std::string url_;
};

std::string envelope(const std::string& payload, const std::string& signature) {
  return json{{"payload", payload}, {"signature", signature}}.dump();
}

TEST_F(Rendezvous, PublishedRecordIsFoundByIdAndCheckedAgainstIt) {
  auto key = SecretKey::generate();
  auto c = client();
  ASSERT_TRUE(c.publish(key, {key.id(), 1, {"127.0.0.1:4000", "[::1]:4000"}}));
  auto found = c.lookup(key.public_key());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->seq, 1u);
  EXPECT_EQ(found->addresses, (std::vector<std::string>{"127.0.0.1:4000", "[::1]:4000"}));
  // A newer record replaces it.
  ASSERT_TRUE(c.publish(key, {key.id(), 7, {"127.0.0.2:5000"}}));
  EXPECT_EQ(c.lookup(key.public_key())->addresses, std::vector<std::string>{"127.0.0.2:5000"});
}

TEST_F(Rendezvous, RefusedRecordsLeaveTheStoredOneAlone) {
  auto key = SecretKey::generate();
  auto other = SecretKey::generate();
  auto c = client();
  ASSERT_TRUE(c.publish(key, {key.id(), 5, {"127.0.0.1:4000"}}));
  auto good = [&](std::uint64_t seq, std::vector<std::string> addresses) {
    return rv::sign_envelope(key, rv::kRecordDomain, rv::record_payload({key.id(), seq, std::move(addresses)}));
  };
  std::string big_address(4096, '1');
  std::string payload6 = rv::record_payload({key.id(), 6, {"127.0.0.9:9"}});
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"signed by another key", rv::sign_envelope(other, rv::kRecordDomain, payload6), 403},
      {"payload changed after signing",
       envelope(rv::record_payload({key.id(), 6, {"127.0.0.8:8"}}), rv::sign_text(key, rv::kRecordDomain, payload6)),
       403},
      {"signed for another purpose", rv::sign_envelope(key, rv::kAnswerDomain, payload6), 403},
      {"another endpoint's record", rv::sign_envelope(key, rv::kRecordDomain, rv::record_payload({other.id(), 6, {}})),
       403},
      {"same seq", good(5, {"127.0.0.9:9"}), 409},
      {"lower seq", good(4, {"127.0.0.9:9"}), 409},
      {"over 4 KiB", good(6, {big_address}), 413},
      {"not JSON", "{", 403},
      {"no seq", rv::sign_envelope(key, rv::kRecordDomain, json{{"id", key.id()}, {"addresses", json::array()}}.dump()),
       400},
  };
  for (auto& row : cases) {
    EXPECT_EQ(put_raw(key.id(), row.body), row.status) << row.name;
    auto found = c.lookup(key.public_key());
    ASSERT_TRUE(found) << row.name << ": " << found.error();
    EXPECT_EQ(found->seq, 5u) << row.name;
    EXPECT_EQ(found->addresses, std::vector<std::string>{"127.0.0.1:4000"}) << row.name;
  }
}

TEST_F(Rendezvous, UnknownIdIsNotFound) {
  auto key = SecretKey::generate();
  auto c = client();
  auto found = c.lookup(key.public_key());
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("knows no endpoint " + key.id()), std::string::npos) << found.error();
  // Nobody can leave offers for an endpoint that never published.
  auto posted = c.post_offer(key.public_key(), {rv::new_session(), "sdp"});
  ASSERT_FALSE(posted);
  EXPECT_NE(posted.error().find("knows no endpoint"), std::string::npos) << posted.error();
}

TEST_F(Rendezvous, OfferReachesTheMailboxAndTheSignedAnswerComesBack) {
  auto desktop = SecretKey::generate();
  auto c = client();
  ASSERT_TRUE(c.publish(desktop, {desktop.id(), 1, {}}));
  std::string session = rv::new_session();
  // The desktop is already waiting when the offer arrives: the long poll wakes for it.
  auto polled = std::async(std::launch::async, [&] { return client().poll(desktop, 20s); });
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.post_offer(desktop.public_key(), {session, "offer-sdp"}));
  auto offers = polled.get();
  ASSERT_TRUE(offers) << offers.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(offers->size(), 1u);
  EXPECT_EQ((*offers)[0].session, session);
  EXPECT_EQ((*offers)[0].sdp, "offer-sdp");
  // Read once: the mailbox is empty now.
  auto again = c.poll(desktop, 0s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());

  auto waiting = std::async(std::launch::async, [&] { return client().wait_answer(desktop.public_key(), session, 20s); });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.answer(desktop, session, "answer-sdp"));
  auto answer = waiting.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "answer-sdp");
  // One answer per session.
  EXPECT_FALSE(c.answer(desktop, session, "second"));
}

TEST_F(Rendezvous, LongPollsEndEmptyAfterTheirWait) {
  auto desktop = SecretKey::generate();
  auto c = client();
  ASSERT_TRUE(c.publish(desktop, {desktop.id(), 1, {}}));
  auto start = std::chrono::steady_clock::now();
  auto offers = c.poll(desktop, 1s);
  ASSERT_TRUE(offers) << offers.error();
  EXPECT_TRUE(offers->empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);

  std::string session = rv::new_session();
  ASSERT_TRUE(c.post_offer(desktop.public_key(), {session, "offer"}));
  auto answer = c.wait_answer(desktop.public_key(), session, 1s);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("did not answer"), std::string::npos) << answer.error();
}

TEST_F(Rendezvous, OnlyTheEndpointReadsItsMailbox) {
  auto desktop = SecretKey::generate();
  auto other = SecretKey::generate();
  auto c = client();
  ASSERT_TRUE(c.publish(desktop, {desktop.id(), 1, {}}));
  ASSERT_TRUE(c.post_offer(desktop.public_key(), {rv::new_session(), "secret offer"}));
  auto now = std::to_string(std::time(nullptr));
  auto signed_by = [&](const SecretKey& k, const std::string& time, const std::string& nonce) {
    return httplib::Headers{{"X-Dz-Time", time},
                            {"X-Dz-Nonce", nonce},
                            {"X-Dz-Signature", rv::sign_text(k, rv::kPollDomain, desktop.id() + "\n" + time + "\n" + nonce)}};
  };
  std::string replayed = rv::new_session();
  ASSERT_TRUE(raw().Get("/v1/mailbox/" + desktop.id() + "?wait=0", signed_by(desktop, now, replayed)));
  // That poll took the offer; leave another one for the refused polls to try to read.
  ASSERT_TRUE(c.post_offer(desktop.public_key(), {rv::new_session(), "secret offer"}));
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"unsigned", {}, 401},
      {"signed by another key", signed_by(other, now, rv::new_session()), 403},
      {"replayed", signed_by(desktop, now, replayed), 403},
      {"ten minutes old", signed_by(desktop, std::to_string(std::time(nullptr) - 600), rv::new_session()), 403},
      {"signature of another time",
       [&] {
         auto h = signed_by(desktop, now, rv::new_session());
         h.erase("X-Dz-Time");
         h.emplace("X-Dz-Time", std::to_string(std::time(nullptr) + 1));
         return h;
       }(),
       403},
  };
  for (auto& row : cases) {
    auto res = raw().Get("/v1/mailbox/" + desktop.id() + "?wait=0", row.headers);
    ASSERT_TRUE(res) << row.name;
    EXPECT_EQ(res->status, row.status) << row.name;
    EXPECT_EQ(res->body.find("secret offer"), std::string::npos) << row.name;
  }
  auto offers = c.poll(desktop, 0s);
  ASSERT_TRUE(offers) << offers.error();
  EXPECT_EQ(offers->size(), 1u);
}

TEST_F(Rendezvous, AnswerMustComeFromTheEndpointTheOfferWentTo) {
  auto desktop = SecretKey::generate();
  auto other = SecretKey::generate();
  auto c = client();
  ASSERT_TRUE(c.publish(desktop, {desktop.id(), 1, {}}));
  ASSERT_TRUE(c.publish(other, {other.id(), 1, {}}));
  std::string session = rv::new_session();
  ASSERT_TRUE(c.post_offer(desktop.public_key(), {session, "offer"}));
  auto forged = c.answer(other, session, "forged");
  ASSERT_FALSE(forged);
  EXPECT_NE(forged.error().find("403"), std::string::npos) << forged.error();
  auto unknown = c.answer(desktop, rv::new_session(), "late");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("unknown session"), std::string::npos) << unknown.error();
  ASSERT_TRUE(c.answer(desktop, session, "real"));
  EXPECT_EQ(c.wait_answer(desktop.public_key(), session, 1s).value(), "real");
}

TEST_F(Rendezvous, TurnCredentialsFollowTheSharedSecretScheme) {
  auto c = client();
  std::string label(64, 'a');
  auto before = std::time(nullptr);
  auto creds = c.turn_credentials(label);
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ(creds->uris, std::vector<std::string>{"turn:127.0.0.1:3478"});
  EXPECT_EQ(creds->ttl, 300u);
  auto colon = creds->username.find(':');
  ASSERT_NE(colon, std::string::npos);
  auto expiry = std::stoll(creds->username.substr(0, colon));
  EXPECT_GE(expiry, before + 300);
  EXPECT_LE(expiry, std::time(nullptr) + 300);
  EXPECT_EQ(creds->username.substr(colon + 1), label);
  // Worked out independently with OpenSSL.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha1(), kTurnSecret, static_cast<int>(std::strlen(kTurnSecret)),
       reinterpret_cast<const unsigned char*>(creds->username.data()), creds->username.size(), digest, &len);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  EXPECT_EQ(creds->password, std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)));

  for (const std::string& bad : std::vector<std::string>{"", "ZZ", std::string(65, 'a'), "a&user=b"}) {
    auto refused = c.turn_credentials(bad);
    EXPECT_FALSE(refused) << bad;
  }
}

// A rendezvous that lies: the client must notice, since the real one never stores such records.
TEST(RendezvousClient, ForgedRecordsAndAnswersFromTheServiceAreRefused) {
  auto key = SecretKey::generate();
  auto other = SecretKey::generate();
  std::string payload = rv::record_payload({key.id(), 3, {"127.0.0.1:1"}});
  std::string session = rv::new_session();
  struct Case {
    const char* name;
    std::string record;
    std::string answer;
  } cases[] = {
      {"signed by another key", rv::sign_envelope(other, rv::kRecordDomain, payload),
       rv::sign_envelope(other, rv::kAnswerDomain, json{{"id", key.id()}, {"session", session}, {"answer", "x"}}.dump())},
      {"another endpoint's genuine record", rv::sign_envelope(other, rv::kRecordDomain, rv::record_payload({other.id(), 3, {}})),
       rv::sign_envelope(key, rv::kAnswerDomain,
                         json{{"id", key.id()}, {"session", rv::new_session()}, {"answer", "x"}}.dump())},
      {"tampered", envelope(rv::record_payload({key.id(), 3, {"127.0.0.66:1"}}), rv::sign_text(key, rv::kRecordDomain, payload)),
       envelope(json{{"id", key.id()}, {"session", session}, {"answer", "y"}}.dump(),
                rv::sign_text(key, rv::kAnswerDomain, json{{"id", key.id()}, {"session", session}, {"answer", "x"}}.dump()))},
      {"record signed as an answer", rv::sign_envelope(key, rv::kAnswerDomain, payload),
       rv::sign_envelope(key, rv::kRecordDomain, json{{"id", key.id()}, {"session", session}, {"answer", "x"}}.dump())},
  };
  for (auto& row : cases) {
    httplib::Server liar;
    liar.Get(R"(/v1/records/.*)", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(row.record, "application/json");
    });
    liar.Get(R"(/v1/answers/.*)", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(row.answer, "application/json");
    });
    int port = liar.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { liar.listen_after_bind(); });
    auto c = rv::Client::create("http://127.0.0.1:" + std::to_string(port)).value();
    auto found = c.lookup(key.public_key());
    EXPECT_FALSE(found) << row.name;
    if (!found) {
      EXPECT_NE(found.error().find("forged record"), std::string::npos) << row.name << ": " << found.error();
    }
    auto answer = c.wait_answer(key.public_key(), session, 1s);
    EXPECT_FALSE(answer) << row.name;
    if (!answer) {
      EXPECT_NE(answer.error().find("forged answer"), std::string::npos) << row.name << ": " << answer.error();
    }
    liar.stop();
    serving.join();
  }
}

TEST(RendezvousClient, PlainHttpOnlyOnLoopback) {
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://rendezvous.example.org", true},
      {"https://rendezvous.example.org:8443/base/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.3.0.1:8080", true},
      {"http://[::1]:8080", true},
      {"http://localhost:8080", true},
      {"http://192.0.2.7:8080", false},
      {"http://rendezvous.example.org", false},
      {"http://[2001:db8::1]:80", false},
      {"http://127.0.0.1.example.org", false},
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:8080", false},
      {"https://user@127.0.0.1", false},
  };
  for (auto& row : cases) {
    auto client = rv::Client::create(row.url);
    EXPECT_EQ(client.has_value(), row.accepted) << row.url << (client ? "" : ": " + client.error());
  }
}

TEST(RendezvousProgram, RefusesPlainHttpBeyondLoopback) {
  dz::test::ChildProgram child({DZ_RENDEZVOUS, "--listen", "0.0.0.0:0"}, true);
  auto line = child.wait_line([](const std::string& l) { return l.find("needs --cert") != std::string::npos; }, 10s);
  EXPECT_TRUE(line) << child.output();
  int status = child.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

}  // namespace
