// The check command on a helper that answers out of the protocol, run as a
// person runs it: every answer is a verdict, the helper's fault, never an
// abort. Its copy runs a stub helper that this test writes in its place.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "testing/subprocess.h"

namespace ostrel {
namespace {

using harness::runProcess;

// A point on P-256 (its generator), so that "create" answers a key in
// form and "sign" is asked.
const std::string kPoint =
    "BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7ZAaDe/UfU=";
const std::string kCreated = R"({"secure":true,"key":"a2V5","publicKey":")" + kPoint + R"("})";

// Puts in the stub helper's place a script that answers "create" with
// `create` and "sign" with `sign`. Renamed into place, so that no run
// starts a file still open for writing.
void stubHelper(const std::string& create, const std::string& sign) {
  const std::string path = OSTREL_CHECK_STUB_HELPER;
  const std::string next = path + ".next";
  {
    std::ofstream script(next, std::ios::trunc);
    script << "#!/bin/sh\nrequest=$(cat)\ncase $request in\n"
           << "  *'\"create\"'*) printf '%s' '" << create << "' ;;\n"
           << "  *'\"sign\"'*) printf '%s' '" << sign << "' ;;\n"
           << "  *) exit 1 ;;\nesac\n";
  }
  ASSERT_EQ(::chmod(next.c_str(), 0755), 0);
  ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
}

TEST(BrokenHelper, EveryAnswerOutOfTheProtocolIsAVerdict) {
#ifdef OSTREL_EMULATED
  GTEST_SKIP() << "the command starts the helper, which an emulated process cannot start";
#endif
  struct Case {
    const char* what;
    std::string create, sign;
    const char* createOutcome;
    const char* signOutcome;
    const char* reason;  // a part of the verdict's
  };
  const char* broken = "the helper does not answer as it should";
  const char* unverified = "a new key does not give a signature that verifies";
  const Case cases[] = {
      {"secure of another type", R"({"secure":"yes","key":"a2V5","publicKey":")" + kPoint + R"("})",
       "", "broken answer", "not run", broken},
      {"secure alone of another type", R"({"secure":"yes"})", "", "broken answer", "not run",
       broken},
      {"no key, another member in its place",
       R"({"secure":true,"publicKey":")" + kPoint + R"(","other":"x"})", "", "broken answer",
       "not run", broken},
      {"a key of another type", R"({"secure":true,"key":1,"publicKey":")" + kPoint + R"("})", "",
       "broken answer", "not run", broken},
      {"a publicKey of another type", R"({"secure":true,"key":"a2V5","publicKey":1})", "",
       "broken answer", "not run", broken},
      {"a publicKey that is not a point", R"({"secure":true,"key":"a2V5","publicKey":"AAAA"})", "",
       "broken answer", "not run", broken},
      {"an array", "[true]", "", "broken answer", "not run", broken},
      {"a string", R"("secure")", "", "broken answer", "not run", broken},
      {"junk after the answer", R"({"secure":false}{"secure":false})", "", "broken answer",
       "not run", broken},
      {"no secure hardware and more", R"({"secure":false,"key":"a2V5"})", "", "broken answer",
       "not run", broken},
      {"sign: a publicKey of another type", kCreated,
       R"({"publicKey":1,"signature":"MAYCAQECAQE="})", "answered", "broken answer", unverified},
      {"sign: no signature", kCreated, R"({"publicKey":")" + kPoint + R"("})", "answered",
       "broken answer", unverified},
      {"sign: a signature of another type", kCreated,
       R"({"publicKey":")" + kPoint + R"(","signature":[]})", "answered", "broken answer",
       unverified},
      {"sign: an object in place of the answer", kCreated, R"({"publicKey":{},"signature":{}})",
       "answered", "broken answer", unverified},
      {"sign: not JSON", kCreated, "\xff", "answered", "broken answer", unverified},
  };
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stubHelper(c.create, c.sign);
    const auto text = runProcess(OSTREL_CHECK_STUB, {.env = env});
    EXPECT_EQ(text.signal, 0) << text.err;
    EXPECT_EQ(text.status, 1) << text.err;
    EXPECT_EQ(text.err, "");
    EXPECT_NE(text.out.find(std::string("Verdict: hardware keys are not available to this user: ") +
                            c.reason),
              std::string::npos)
        << text.out;
    const auto json = runProcess(OSTREL_CHECK_STUB, {.args = {"--json"}, .env = env});
    EXPECT_EQ(json.signal, 0) << json.err;
    EXPECT_EQ(json.status, 1) << json.err;
    const auto report = nlohmann::json::parse(json.out, nullptr, false);
    if (!report.is_object()) {
      ADD_FAILURE() << "not a JSON report: " << json.out;
      continue;
    }
    EXPECT_EQ(report["create"]["outcome"], c.createOutcome);
    EXPECT_EQ(report["sign"]["outcome"], c.signOutcome);
    EXPECT_EQ(report["available"], false);
  }
  ::unlink(OSTREL_CHECK_STUB_HELPER);
}

}  // namespace
}  // namespace ostrel
