// A throwaway certificate authority made with the openssl command, for tests that talk TLS.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace torvak::test {

class TestCA {
 public:
  // Makes the CA in a fresh temporary folder (removed again with this object). ok() tells whether it worked.
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  bool ok() const { return ok_; }
  std::string caFile() const { return path("ca.pem"); }

  struct Leaf {
    std::string certificateFile;
    std::string keyFile;
  };
  // A server certificate signed by the CA, valid for the subject alternative names
  // (e.g. {"IP:127.0.0.1", "DNS:localhost"}). Empty file names when openssl failed.
  Leaf issue(const std::string& name, const std::vector<std::string>& altNames);

  std::string path(const std::string& file) const { return (dir_ / file).string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

// Makes this process, and the processes it starts afterwards, trust exactly the certificates in
// bundle: a private mount namespace gets a folder holding only that bundle (made beside it) over
// /etc/ssl/certs, where libcurl and OpenSSL look. Nothing changes outside this process. Needs root; otherwise
// false, with the reason in *whyNot. Call it before any thread starts.
bool trustOnly(const std::string& bundle, std::string* whyNot);

}  // namespace torvak::test
