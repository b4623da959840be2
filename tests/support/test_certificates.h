// Certificates the TLS tests make with the openssl tool, once per program: a CA ("ca.pem",
// "ca.key"), a server certificate for localhost and 127.0.0.1 signed by it ("server.pem",
// "server.key"), a client certificate signed by it ("client.pem", "client.key") and a self-signed
// server certificate for the same names ("self.pem", "self.key"). All P-256 keys, SHA-256.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vexo_test {

// Runs the openssl tool with args; true when it exits 0 within a minute.
bool run_openssl(const std::vector<std::string>& args);

class TestCertificates {
 public:
  // The program's certificates, made on first use.
  static const TestCertificates& get();

  bool ok() const { return ok_; }
  // The path of one of the files named above.
  std::string path(const std::string& name) const { return dir_.file(name); }

 private:
  TestCertificates();

  TempDir dir_;
  bool ok_ = false;
};

}  // namespace vexo_test
