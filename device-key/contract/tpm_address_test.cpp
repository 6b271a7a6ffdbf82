#include "device-key/contract/tpm_address.h"

#include <gtest/gtest.h>

#include <string>

#include "device-key/contract/key_store.h"

namespace ostrel {
namespace {

using Kind = TpmAddress::Kind;

TEST(TpmAddress, NamesOneConnection) {
  const struct {
    std::string tcti, path, file;
    Kind kind;
    std::uint16_t port;
  } cases[] = {
      {"device:/dev/tpmrm0", "/dev/tpmrm0", "/dev/tpmrm0", Kind::device, 0},
      {"device:relative,with=signs", "relative,with=signs", "relative,with=signs", Kind::device, 0},
      {"swtpm:path=/run/swtpm/sock", "/run/swtpm/sock", "/run/swtpm/sock", Kind::unixSocket, 0},
      {"swtpm:host=127.0.0.1,port=2321", "127.0.0.1", "", Kind::tcpSocket, 2321},
      {"swtpm:port=65535,host=::1", "::1", "", Kind::tcpSocket, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tcti);
    const TpmAddress a = parseTcti(c.tcti);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.path, c.path);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.file(), c.file);
  }
}

TEST(TpmAddress, RefusesWhatIsNotOne) {
  for (const std::string& tcti : std::initializer_list<std::string>{
           "", "device", "device:", "tabrmd:", "mssim:host=127.0.0.1,port=2321", "swtpm:",
           "swtpm:path=", "swtpm:path=/a,path=/b", "swtpm:path=/a,", "swtpm:path=/a,port=1",
           "swtpm:host=127.0.0.1", "swtpm:host=,port=1", "swtpm:host=127.0.0.1,port=0",
           "swtpm:host=127.0.0.1,port=65536", "swtpm:host=127.0.0.1,port=12x",
           "swtpm:host=127.0.0.1,port=-1", "swtpm:=x", "swtpm:path=/" + std::string(200, 'a')}) {
    SCOPED_TRACE(tcti);
    EXPECT_THROW(parseTcti(tcti), KeyStoreError);
  }
}

}  // namespace
}  // namespace ostrel
