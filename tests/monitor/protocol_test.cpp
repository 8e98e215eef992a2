/*
 * Checks the monitor's protocol functions on strings alone, with no socket or process. Handshake
 * payloads go into CheckHandshake, which yields either a client id or a refusal with a code and
 * message. The command, error and close replies are compared as exact text, so their member order
 * and escaping count; the ready payload is parsed and only checked in part.
 */
#include "monitor/protocol.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace monitor {
namespace {

TEST(CheckHandshakeTest, AcceptsVersionOneAndAClientId) {
  const struct {
    std::string payload;
    int code;  // 0: accepted.
    // Compared only for refused rows.
    std::string message;
  } cases[] = {
      {R"({"v":"1","client_id":"123"})", 0, ""},
      {R"({"v":1,"client_id":"123"})", 0, ""},
      {R"({"client_id":"123","v":"1","extra":true})", 0, ""},
      {R"({"v":"1","client_id":""})", kInvalidClientId, "Invalid Client ID"},
      {R"({"v":"1"})", kInvalidClientId, "Invalid Client ID"},
      {R"({"v":"1","client_id":123})", kInvalidClientId, "Invalid Client ID"},
      {R"({"v":"2","client_id":"123"})", kInvalidVersion, "Invalid version"},
      {R"({"v":2,"client_id":"123"})", kInvalidVersion, "Invalid version"},
      {R"({"client_id":"123"})", kInvalidVersion, "Invalid version"},
      {R"({"v":"1.0","client_id":"123"})", kInvalidVersion, "Invalid version"},
      // The version is checked before the client id.
      {R"({"v":"9","client_id":""})", kInvalidVersion, "Invalid version"},
      {R"({"v":"1","client_id":"123")", kCloseUnsupported, "handshake payload is not a JSON object"},
      {R"(["v","1"])", kCloseUnsupported, "handshake payload is not a JSON object"},
      {"", kCloseUnsupported, "handshake payload is not a JSON object"},
  };
  // Each accepted row uses client id "123", which is why that value is fixed here.
  for (const auto& c : cases) {
    const HandshakeCheck check = CheckHandshake(c.payload);
    if (c.code == 0) {
      EXPECT_FALSE(check.refusal.has_value()) << c.payload;
      EXPECT_EQ(check.client_id, "123") << c.payload;
    } else {
      // Asserted, not expected, because the lines below dereference the refusal.
      ASSERT_TRUE(check.refusal.has_value()) << c.payload;
      EXPECT_EQ(check.refusal->code, c.code) << c.payload;
      EXPECT_EQ(check.refusal->message, c.message) << c.payload;
    }
  }
}

TEST(RepliesTest, EchoTheRequestsCommandAndNonce) {
  const auto request =
      nlohmann::ordered_json::parse(R"({"cmd":"SET_ACTIVITY","nonce":"n0","args":{}})");
  // The second argument is JSON text that lands in "data" as an object, not as a quoted string.
  EXPECT_EQ(CommandResponse(request, R"({"details":"ab"})"),
            R"({"cmd":"SET_ACTIVITY","data":{"details":"ab"},"evt":null,"nonce":"n0"})");
  EXPECT_EQ(ErrorResponse(request, kInvalidPayload, R"("details" <bad>)"),
            R"({"cmd":"SET_ACTIVITY","data":{"code":4000,"message":"\"details\" \u003cbad\u003e"},)"
            R"("evt":"ERROR","nonce":"n0"})");
  // Members the request lacks come back as null.
  EXPECT_EQ(CommandResponse(nlohmann::ordered_json::object(), "null"),
            R"({"cmd":null,"data":null,"evt":null,"nonce":null})");
  // The same number as kInvalidPayload above, so only the message tells these two errors apart.
  EXPECT_EQ(ClosePayload({kInvalidClientId, "Invalid Client ID"}),
            R"({"code":4000,"message":"Invalid Client ID"})");
}

// Parsed, so member order is free here. The user's id must be a string, while "v" is a number,
// unlike the string "1" a handshake may carry.
TEST(RepliesTest, ReadyIsADispatchWithUserAndConfig) {
  const auto ready = nlohmann::json::parse(ReadyPayload());
  EXPECT_EQ(ready["cmd"], "DISPATCH");
  EXPECT_EQ(ready["evt"], "READY");
  EXPECT_TRUE(ready["nonce"].is_null());
  EXPECT_EQ(ready["data"]["v"], 1);
  EXPECT_TRUE(ready["data"]["config"].is_object());
  EXPECT_TRUE(ready["data"]["user"]["id"].is_string());
}

}  // namespace
}  // namespace monitor
