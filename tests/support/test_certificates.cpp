// Certificates of the TLS tests, made with the openssl tool.
#include "support/test_certificates.h"

#include <stdio.h>

#include "support/peer_process.h"

namespace vexo_test {

bool run_openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  PeerProcess tool;
  if (!tool.start(argv)) return false;
  return tool.wait_exit(60000) == 0;
}

// The static is built by the first caller while others wait, and its directory goes when the
// program exits.
const TestCertificates& TestCertificates::get() {
  static const TestCertificates instance;
  return instance;
}

TestCertificates::TestCertificates() {
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  // Writes name.key without a passphrase; extra decides what else comes out: with -x509 a
  // self-signed certificate such as ca.pem, without it a request such as server.csr.
  auto req = [&](const std::string& name, const std::string& cn, std::vector<std::string> extra) {
    std::vector<std::string> args = {"req", "-sha256"};
    args.insert(args.end(), ec.begin(), ec.end());
    args.insert(args.end(), {"-keyout", path(name + ".key"), "-subj", "/CN=" + cn});
    args.insert(args.end(), extra.begin(), extra.end());
    return run_openssl(args);
  };
  // Needs name.csr and the CA's two files to exist already. The extensions go through a file of
  // their own, which must be closed before openssl reads it.
  auto sign = [&](const std::string& name, const std::string& ext) {
    FILE* f = fopen(path(name + ".ext").c_str(), "w");
    if (!f) return false;
    fputs(ext.c_str(), f);
    fclose(f);
    return run_openssl({"x509", "-req", "-sha256", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey",
                        path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", path(name + ".ext"), "-out",
                        path(name + ".pem")});
  };
  const std::string names = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  // The order matters: the CA comes first because each sign reads it, and each request precedes
  // its signing. The first step that fails skips the rest and leaves ok_ false.
  ok_ = req("ca", "vexo test ca", {"-x509", "-days", "2", "-out", path("ca.pem")}) &&
        req("server", "localhost", {"-out", path("server.csr")}) && sign("server", names + "\n") &&
        req("client", "vexo test client", {"-out", path("client.csr")}) &&
        sign("client", "extendedKeyUsage=clientAuth\n") &&
        req("self", "localhost", {"-x509", "-days", "2", "-addext", names, "-out", path("self.pem")});
}

}  // namespace vexo_test
