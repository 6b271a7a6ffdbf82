#include "device-key/records.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "device-key/errors.h"

namespace ostrel {
namespace {

using std::string;
using namespace std::string_literals;

// The expected value is the variant itself, so a comparison fails on the wrong request type as
// well as on a wrong member.
struct Accepted {
  string text;
  Request request;
};

TEST(DecodeRequest, AcceptsRequests) {
  const Accepted cases[] = {
      {R"({"action":"create"})", CreateRequest{}},
      {R"({"action":"enroll","key":null,"challenge":null})", EnrollRequest{}},
      {R"({"action":"sign","key":"","message":""})", SignRequest{.key = "", .message = ""}},
      {R"({"message":"bQ==","key":"aw==","action":"sign"})",
       SignRequest{.key = "aw==", .message = "bQ=="}},
      {" \t\r\n{\"action\" : \"create\"}\n ", CreateRequest{}},
      // Unknown members are ignored whatever they hold; names are exact.
      {R"({"action":"create","Action":7,"KEY":[1,{"a":null}],"x":{"y":[true]}})", CreateRequest{}},
      // Members an action does not read are ignored too, once they are
      // strings or null.
      {R"({"action":"create","key":"aw==","message":"bQ==","challenge":"Yw=="})", CreateRequest{}},
      // Strings come as the reader unescapes them, with nothing trimmed.
      {R"({"action":"sign","key":"\u00e9\ud83d\ude00","message":" m\u0000"})",
       SignRequest{.key = "\u00e9\U0001F600", .message = " m\0"s}},
      // The last of repeated members counts.
      {R"({"action":"sign","action":"create"})", CreateRequest{}},
      {R"({"action":"sign","key":"a","key":null,"key":"b","message":""})",
       SignRequest{.key = "b", .message = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeRequest(c.text), c.request);
  }
}

// An action that is not one of the five, or without a member it reads, is
// refused as a request, not as JSON.
TEST(DecodeRequest, RefusesUnknownActionsAndMissingMembers) {
  // Each text is valid JSON whose known members are strings or null, so it passes the checks that
  // raise DecodingError. A misspelt "Key" is ignored as unknown, which leaves key absent. In the
  // last case message is a known member, but certify does not read it, so challenge is still
  // absent.
  const string cases[] = {
      R"({"action":""})",
      R"({"action":"Create"})",
      R"({"action":" sign\u0000","key":"aw==","message":"bQ=="})",
      R"({"action":"sign","key":null,"message":null})",
      R"({"action":"sign","key":"aw=="})",
      R"({"action":"sign","message":"bQ=="})",
      R"({"action":"sign","Key":"aw==","message":"bQ=="})",
      R"({"action":"activate","credentialBlob":"Yg==","encryptedSecret":"Yw=="})",
      R"({"action":"activate","attestationKey":"YQ==","encryptedSecret":"Yw=="})",
      R"({"action":"activate","attestationKey":"YQ==","credentialBlob":"Yg=="})",
      R"({"action":"activate","key":"YQ==","credentialBlob":"Yg==","encryptedSecret":"Yw=="})",
      R"({"action":"certify","attestationKey":"YQ==","challenge":"Yw=="})",
      R"({"action":"certify","key":"aw==","challenge":"Yw=="})",
      R"({"action":"certify","key":"aw==","attestationKey":"YQ==","challenge":null})",
      R"({"action":"certify","key":"aw==","attestationKey":"YQ==","message":"Yw=="})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(decodeRequest(text), RequestRefused);
  }
}

TEST(DecodeRequest, RefusesRequests) {
  // The case with action "x" belongs here because the type of key is checked before the action.
  // 1e999 follows the JSON grammar but lies past the largest double, about 1.8e308. The byte \xff
  // never occurs in UTF-8, and the \n in the last case is a raw line break inside a string, which
  // JSON allows only as an escape.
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
    // Takes any exception, because the JSON reader throws its own error types and only the checks
    // after it throw DecodingError.
    EXPECT_ANY_THROW(decodeRequest(text));
  }
}

TEST(DecodeRequest, HandlesDeepNesting) {
  // Each request here is 16,024 bytes long: 23 before the brackets, 16,000 brackets and the
  // closing brace. That is under the 16,384 bytes of input that the program accepts.
  const string deep = string(8000, '[') + string(8000, ']');
  EXPECT_EQ(decodeRequest(R"({"action":"create","x":)" + deep + "}"), Request(CreateRequest{}));
  // The brace arrives with 16,000 arrays still open, so the reader has to give up and release that
  // depth with an exception, not a crash.
  EXPECT_ANY_THROW(decodeRequest(R"({"action":"create","x":)" + string(16000, '[') + "}"));
}

TEST(DecodeRequest, ReadsTheAttestationMembers) {
  // An empty encryptedSecret counts as present. The challenge is dropped because activate does not
  // read it, and "AttestationKey" is just an unknown name.
  EXPECT_EQ(decodeRequest(R"({"action":"activate","attestationKey":"YQ==","credentialBlob":"Yg==",)"
                          R"("encryptedSecret":"","challenge":"Yw==","AttestationKey":"x"})"),
            Request(ActivateRequest{
                .attestationKey = "YQ==", .credentialBlob = "Yg==", .encryptedSecret = ""}));
  // The null credentialBlob does no harm, since certify does not read it.
  EXPECT_EQ(decodeRequest(R"({"action":"certify","key":"aw==","attestationKey":"YQ==",)"
                          R"("credentialBlob":null,"challenge":"Yw=="})"),
            Request(CertifyRequest{.key = "aw==", .attestationKey = "YQ==", .challenge = "Yw=="}));
  for (const char* member : {"attestationKey", "credentialBlob", "encryptedSecret", "challenge"}) {
    SCOPED_TRACE(member);
    // For challenge the text is {"action":"certify","challenge":1}. It lacks key as well, but the
    // wrong type is found first, so the error is DecodingError and not RequestRefused. The next
    // check shows the same for an action that reads none of these members.
    EXPECT_THROW(decodeRequest(R"({"action":"certify",")"s + member + R"(":1})"), DecodingError);
    EXPECT_THROW(decodeRequest(R"({"action":"create",")"s + member + R"(":[]})"), DecodingError);
  }
}

TEST(EncodeResult, WritesEachActionsMembersInItsOrder) {
  const std::pair<Result, string> cases[] = {
      {NoSecureHardware{}, R"({"secure":false})"},
      {CreateResult{.key = "a", .publicKey = ""}, R"({"secure":true,"key":"a","publicKey":""})"},
      {SignResult{.publicKey = "p", .signature = "s/+="},
       R"({"publicKey":"p","signature":"s/+="})"},
      // The maker last, as text, whatever else there is.
      {EnrollResult{.attestationKey = "k",
                    .attestationPublic = "a",
                    .endorsementKey = "e",
                    .manufacturer = "IBM"},
       R"({"secure":true,"attestationKey":"k","attestationPublic":"a","endorsementKey":"e",)"
       R"("manufacturer":"IBM"})"},
      {EnrollResult{.attestationKey = "k",
                    .attestationPublic = "a",
                    .endorsementKey = "e",
                    .endorsementCertificate = "c",
                    .manufacturer = "id:00001014"},
       R"({"secure":true,"attestationKey":"k","attestationPublic":"a","endorsementKey":"e",)"
       R"("endorsementCertificate":"c","manufacturer":"id:00001014"})"},
      // The chain after the certificate, an array, in its order.
      {EnrollResult{.attestationKey = "k",
                    .attestationPublic = "a",
                    .endorsementKey = "e",
                    .endorsementCertificate = "c",
                    .endorsementChain = {"i2", "i1"},
                    .manufacturer = "IFX"},
       R"({"secure":true,"attestationKey":"k","attestationPublic":"a","endorsementKey":"e",)"
       R"("endorsementCertificate":"c","endorsementChain":["i2","i1"],"manufacturer":"IFX"})"},
      {EnrollResult{.attestationKey = "k",
                    .attestationPublic = "a",
                    .endorsementKey = "e",
                    .endorsementChain = {"i"},
                    .manufacturer = "AMD"},
       R"({"secure":true,"attestationKey":"k","attestationPublic":"a","endorsementKey":"e",)"
       R"("endorsementChain":["i"],"manufacturer":"AMD"})"},
      {ActivateResult{.credential = "s"}, R"({"credential":"s"})"},
      {CertifyResult{.attestation = "a", .signature = "s", .keyPublic = "k", .publicKey = "p"},
       R"({"attestation":"a","signature":"s","keyPublic":"k","publicKey":"p"})"},
      // Text is written as JSON escapes it, whatever it holds.
      {ActivateResult{.credential = "\"\\\n\x01"}, R"({"credential":"\"\\\n\u0001"})"},
  };
  for (const auto& [result, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encodeResult(result), text);
  }
}

}  // namespace
}  // namespace ostrel
