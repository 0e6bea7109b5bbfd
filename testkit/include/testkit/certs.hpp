#pragma once
// Paths of the test-only certificates (testkit/certs).

#include <string>

namespace testkit {

std::string test_ca_file();     // the CA certificate the clients of a test trust
std::string server_cert_file(); // localhost, nuvor.test, *.nuvor.test, 127.0.0.1, ::1
std::string server_key_file();

} // namespace testkit
