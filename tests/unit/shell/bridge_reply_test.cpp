// How the host encodes an answer for the page's bridge script.
#include <gtest/gtest.h>

#include "shell/bridge_script.hpp"

namespace dz::shell {
namespace {

using nlohmann::json;
using namespace std::string_literals;

TEST(BridgeReply, StringsGoAsTheyAreEverythingElseAsJson) {
  struct Case {
    const char* name;
    bool ok;
    json value;
    std::string text;
  } cases[] = {
      {"a plain string", true, "1.2.1", "s1.2.1"},
      {"an empty string", true, "", "s"},
      {"quotes, tabs and new lines are not escaped", true, "{\n\t\"a\": 1\n}", "s{\n\t\"a\": 1\n}"},
      {"text beyond ASCII", true, "\xd9\x86\xd8\xb5 \xe2\x9c\x93", "s\xd9\x86\xd8\xb5 \xe2\x9c\x93"},
      // A string taken as JSON text by mistake would come back as an object.
      {"a string that looks like JSON", true, "{\"ok\":false}", "s{\"ok\":false}"},
      {"a NUL inside goes escaped", true, "a\0b"s, "j\"a\\u0000b\""},
      {"bad UTF-8 is replaced", true, "x\xff", "j\"x\xef\xbf\xbd\""},
      {"a number", true, 42, "j42"},
      {"nothing", true, nullptr, "jnull"},
      {"an object", true, json{{"a", json::array({1, "x"})}}, "j{\"a\":[1,\"x\"]}"},
      {"an error text", false, "not allowed", "e\"not allowed\""},
      {"an error object", false, json{{"code", 3}}, "e{\"code\":3}"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_reply_text(c.ok, c.value), c.text) << c.name;
}

}  // namespace
}  // namespace dz::shell
