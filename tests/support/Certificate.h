// A self-signed certificate for 127.0.0.1, made with the openssl command line
// in a folder of the test.
#pragma once

#include <string>

#include "TempDir.h"

namespace QuorlenTest {

struct Certificate {
  std::string certificatePath;
  std::string keyPath;
  std::string certificatePem;
  std::string keyPem;
};

// Throws when openssl fails.
Certificate makeSelfSignedCertificate(const TempDir& dir);

}  // namespace QuorlenTest
