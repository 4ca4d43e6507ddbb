// A self-signed certificate made in the test with OpenSSL, for a service on
// 127.0.0.1: the carriers' own test certificate.
#pragma once

#include "support/cert.hpp"

namespace link_test {

using reach_test::make_cert;
using reach_test::TestCert;

}  // namespace link_test
