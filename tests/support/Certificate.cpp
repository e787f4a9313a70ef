/*
 * Runs openssl through the shell to write a key and a self-signed certificate into the caller's
 * folder, then returns both as paths and as text.
 */
#include "Certificate.h"

#include <cstdlib>
#include <stdexcept>

namespace QuorlenTest {

Certificate makeSelfSignedCertificate(const TempDir& dir) {
  Certificate c;
  c.certificatePath = (dir / "cert.pem").string();
  c.keyPath = (dir / "key.pem").string();
  // The -nodes option leaves the key unencrypted, so nothing prompts for a passphrase.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      c.keyPath + "' -out '" + c.certificatePath + "' >'" + (dir / "openssl.log").string() +
      "' 2>&1";
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("openssl failed: " + readFile(dir / "openssl.log"));
  c.certificatePem = readFile(c.certificatePath);
  c.keyPem = readFile(c.keyPath);
  return c;
}

}  // namespace QuorlenTest
