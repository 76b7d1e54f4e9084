#include "tests/testbed_elasticsearch/tls_files.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testbed/net/certificates.h"

namespace testbed_es_test {
namespace {

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  // The flush brings buffered write errors to light, such as a full disk, before the result is
  // taken.
  return static_cast<bool>(out.flush());
}

}  // namespace

bool MakeTlsFiles(TlsFiles* files, std::string* error) {
  testbed::net::PemPair ca = testbed::net::MakeCertificateAuthority("testbed test CA");
  // If the authority failed, its pair is passed on as the server's, so the one check below catches
  // either error.
  testbed::net::PemPair server =
      ca.error.empty() ? testbed::net::MakeServerCertificate(ca, {"localhost"}, {"127.0.0.1"}) : ca;
  if (!server.error.empty()) {
    *error = "certificate creation failed: " + server.error;
    return false;
  }
  // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/testbed-es-tls-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *error = "mkdtemp failed";
    return false;
  }
  files->dir = tmpl;
  files->ca_cert = files->dir + "/ca.pem";
  files->server_cert = files->dir + "/server.pem";
  files->server_key = files->dir + "/server-key.pem";
  if (!WriteFile(files->ca_cert, ca.cert) || !WriteFile(files->server_cert, server.cert) ||
      !WriteFile(files->server_key, server.key)) {
    *error = "cannot write the certificates to " + files->dir;
    // The directory exists by now, so a failed write must not leave it behind with part of the
    // files.
    RemoveTlsFiles(*files);
    return false;
  }
  return true;
}

void RemoveTlsFiles(const TlsFiles& files) {
  // An empty dir means that nothing was created, as after an early failure, so a teardown may call
  // this regardless. The error code keeps remove_all from throwing.
  if (files.dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(files.dir, ignored);
}

}  // namespace testbed_es_test
