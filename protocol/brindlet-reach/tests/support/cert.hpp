// Self-signed certificates made in the test with OpenSSL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reach_test {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::vector<std::uint8_t> der;
  std::string sha256_hex;  // lower case
};

// An EC P-256 certificate for "relay.test" and 127.0.0.1; `expired` makes one
// whose validity ended yesterday.
TestCert make_cert(bool expired = false);

}  // namespace reach_test
