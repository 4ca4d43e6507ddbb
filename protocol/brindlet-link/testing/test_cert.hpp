// A self-signed certificate made in the test with OpenSSL, for a service on
// 127.0.0.1 named "model.test".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace link_test {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::vector<std::uint8_t> der;
};

/// An EC P-256 certificate for "model.test" and 127.0.0.1, valid from an hour
/// ago for a day.
TestCert make_cert();

}  // namespace link_test
