// A certificate authority made for one test process, and server certificates signed by it: loopback stubs speak
// TLS with them, and only the tests trust the authority (SSL_CERT_FILE names its certificate). Every key is made
// afresh in memory; none is kept in the repository.
//
//   testkit::TestAuthority authority;
//   testkit::ScopedEnv trust("SSL_CERT_FILE", authority.certificate_file(dir).string());
//   auto [cert, key] = authority.server_certificate();  // for 127.0.0.1 and localhost
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace testkit {

class TestAuthority {
 public:
  explicit TestAuthority(const std::string& name = "Korvanth Test Authority");
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // The authority's certificate (PEM), written to "<dir>/<name>.pem"; answers the file.
  std::filesystem::path certificate_file(const std::filesystem::path& dir) const;
  std::string certificate_pem() const;

  // A new server key and a certificate for IP 127.0.0.1 and DNS localhost signed by this authority, both PEM.
  std::pair<std::string, std::string> server_certificate() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
