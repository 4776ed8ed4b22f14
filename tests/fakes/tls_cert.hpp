#pragma once

#include <string>

namespace qel::fakes {

// PEM text of a certificate and its private key, ready for an SSL context.
struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;
};

// One self-signed EC P-256 certificate per process (CN=localhost, SAN DNS:localhost and
// IP:127.0.0.1), made at first use; thread-safe. Aborts if OpenSSL cannot make one, since
// no TLS test can run without it.
const TestCertificate& test_certificate();

}  // namespace qel::fakes
