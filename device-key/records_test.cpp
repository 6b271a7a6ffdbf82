#include "device-key/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "device-key/errors.h"

namespace ostrel {
namespace {

using std::nullopt;
using std::optional;
using std::string;
using namespace std::string_literals;

struct Accepted {
  string text;
  string action;
  optional<string> key;
  optional<string> message;
};

TEST(DecodeRequest, AcceptsRequests) {
  const Accepted cases[] = {
      {R"({"action":"create"})", "create", nullopt, nullopt},
      {R"({"action":"sign","key":null,"message":null})", "sign", nullopt, nullopt},
      {R"({"action":"sign","key":"","message":""})", "sign", "", ""},
      {R"({"action":""})", "", nullopt, nullopt},
      {R"({"message":"bQ==","key":"aw==","action":"sign"})", "sign", "aw==", "bQ=="},
      {" \t\r\n{\"action\" : \"create\"}\n ", "create", nullopt, nullopt},
      // Unknown members are ignored whatever they hold; names are exact.
      {R"({"action":"create","Action":7,"KEY":[1,{"a":null}],"x":{"y":[true]}})", "create", nullopt,
       nullopt},
      // Strings come as the reader unescapes them, with nothing trimmed.
      {R"({"action":" sign\u0000","key":"\u00e9\ud83d\ude00"})", " sign\0"s, "\u00e9\U0001F600",
       nullopt},
      // The last of repeated members counts.
      {R"({"action":"sign","action":"create"})", "create", nullopt, nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Request request = decodeRequest(c.text);
    EXPECT_EQ(request.action, c.action);
    EXPECT_EQ(request.key, c.key);
    EXPECT_EQ(request.message, c.message);
  }
}

TEST(DecodeRequest, RefusesRequests) {
  const string cases[] = {
      // Not an object.
      R"(["create"])",
      R"("create")",
      "1",
      "true",
      "false",
      "null",
      // action missing, null or not a string.
      "{}",
      R"({"key":"aw=="})",
      R"({"action":null})",
      R"({"action":1})",
      R"({"action":true})",
      R"({"action":["create"]})",
      R"({"action":{}})",
      R"({"Action":"create"})",
      // key or message neither null nor a string, for every action.
      R"({"action":"create","key":1})",
      R"({"action":"create","message":false})",
      R"({"action":"sign","key":"aw==","message":[]})",
      R"({"action":"x","key":{}})",
      // Not one JSON text.
      "",
      " ",
      R"({"action":"create"} {})",
      R"({"action":"create"}x)",
      R"({"action":"create",})",
      R"({"action":'create'})",
      R"({"action":"create"/**/})",
      R"({"action":"create","n":NaN})",
      R"({"action":"create","n":1e999})",
      "{\"action\":\"cr\xff\"}",
      R"({"action":"\ud800"})",
      R"({"action":"\udc00x"})",
      "{\"action\":\"a\nb\"}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_ANY_THROW(decodeRequest(text));
  }
}

TEST(DecodeRequest, HandlesDeepNesting) {
  const string deep = string(8000, '[') + string(8000, ']');
  EXPECT_EQ(decodeRequest(R"({"action":"create","x":)" + deep + "}").action, "create");
  EXPECT_ANY_THROW(decodeRequest(R"({"action":"create","x":)" + string(16000, '[') + "}"));
}

TEST(DecodeRequest, ReadsTheAttestationMembers) {
  const Request request =
      decodeRequest(R"({"action":"activate","attestationKey":"YQ==","credentialBlob":"Yg==",)"
                    R"("encryptedSecret":null,"challenge":"Yw==","AttestationKey":"x"})");
  EXPECT_EQ(request.attestationKey, "YQ==");
  EXPECT_EQ(request.credentialBlob, "Yg==");
  EXPECT_EQ(request.encryptedSecret, nullopt);
  EXPECT_EQ(request.challenge, "Yw==");
  for (const char* member : {"attestationKey", "credentialBlob", "encryptedSecret", "challenge"}) {
    SCOPED_TRACE(member);
    EXPECT_THROW(decodeRequest(R"({"action":"certify",")"s + member + R"(":1})"), DecodingError);
  }
}

TEST(EncodeResult, WritesOnlyPresentMembers) {
  EXPECT_EQ(encodeResult(Result{}), "{}");
  EXPECT_EQ(encodeResult(Result{.secure = false}), R"({"secure":false})");
  EXPECT_EQ(encodeResult(Result{.secure = true, .key = "a", .publicKey = ""}),
            R"({"secure":true,"key":"a","publicKey":""})");
  EXPECT_EQ(encodeResult(Result{.publicKey = "p", .signature = "s/+="}),
            R"({"publicKey":"p","signature":"s/+="})");
  // Each action's members in the order of its answer.
  EXPECT_EQ(encodeResult(Result{.secure = true,
                                .attestationKey = "k",
                                .attestationPublic = "a",
                                .endorsementKey = "e",
                                .endorsementCertificate = "c"}),
            R"({"secure":true,"attestationKey":"k","attestationPublic":"a","endorsementKey":"e",)"
            R"("endorsementCertificate":"c"})");
  EXPECT_EQ(encodeResult(Result{.credential = "s"}), R"({"credential":"s"})");
  EXPECT_EQ(encodeResult(
                Result{.publicKey = "p", .signature = "s", .attestation = "a", .keyPublic = "k"}),
            R"({"attestation":"a","signature":"s","keyPublic":"k","publicKey":"p"})");
}

}  // namespace
}  // namespace ostrel
