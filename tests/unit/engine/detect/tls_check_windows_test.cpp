// The certificate check on SChannel against real TLS servers on loopback (tests/support/tls_fixture.sh,
// named by TORVAK_TLS_FIXTURE): the expected identity is accepted, other certificates are refused and
// said to be refused, and a port where nothing listens is no refusal. The fixture's CA is made a root of
// the current user for the length of each test.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/detect/tls_check.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

const std::string kName = "speedtest.test.invalid";

// The fixture's CA as a root certificate of the current user while the object lives.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::string& pemFile) {
    std::ifstream in(pemFile, std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    const std::string text = pem.str();
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr))
      return;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr))
      return;
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store_ == nullptr) return;
    CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size,
                                     CERT_STORE_ADD_REPLACE_EXISTING, &cert_);
    // Written out now: the chain engine reads the store through a handle of its own.
    CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  ~TrustedRoot() {
    if (cert_) CertDeleteCertificateFromStore(cert_);  // also frees the context
    if (store_) {
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
      CertCloseStore(store_, 0);
    }
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  bool ok() const { return cert_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
};

class TlsCheckWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* file = std::getenv("TORVAK_TLS_FIXTURE");
    if (file == nullptr || !*file) GTEST_SKIP() << "TORVAK_TLS_FIXTURE is not set: run through ctest";
    std::ifstream in(file);
    std::string key, value;
    while (in >> key >> value) servers_[key] = value;
    ASSERT_EQ(servers_.size(), 5u) << file;
    root_ =
        std::make_unique<TrustedRoot>((std::filesystem::path(file).parent_path() / servers_["ca"]).string());
    ASSERT_TRUE(root_->ok()) << "the test CA could not be made a root";
  }

  Error check(const std::string& server, const std::string& name = kName) {
    auto [ctx, release] = Context::withTimeout(Context::background(), 10s);
    Error err = checkServerCertificate(ctx, "127.0.0.1", servers_[server], name, 5s);
    release();
    return err;
  }

  std::map<std::string, std::string> servers_;
  std::unique_ptr<TrustedRoot> root_;
};

TEST_F(TlsCheckWindows, TheExpectedIdentityIsAccepted) {
  Error err = check("good");
  EXPECT_FALSE(err) << err.text();
}

TEST_F(TlsCheckWindows, OtherCertificatesAreRefused) {
  struct Case {
    const char* label;
    std::string server, name;
  } cases[] = {
      {"signed by the CA for another name", "other", kName},
      {"self-signed for the name", "self", kName},
      {"signed by the CA, the name in the subject only", "cn", kName},
      {"the good server asked for another name", "good", "other.test.invalid"},
  };
  for (const auto& c : cases) {
    Error err = check(c.server, c.name);
    EXPECT_TRUE(err.is(ErrorKind::TlsVerify)) << c.label << ": " << err.text();
  }
}

TEST_F(TlsCheckWindows, NothingListeningIsNoRefusal) {
  // A port just freed: nothing listens there.
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  closesocket(s);
  servers_["closed"] = std::to_string(ntohs(a.sin_port));

  Error err = check("closed");
  EXPECT_TRUE(err && !err.is(ErrorKind::TlsVerify)) << err.text();
}

}  // namespace
}  // namespace torvak
