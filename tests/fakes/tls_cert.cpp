/*
 * Generates one self-signed EC certificate and its private key as PEM text, for every TLS test in
 * the process. make_certificate creates the key, fills in the certificate's fields, adds
 * extensions through add_extension and signs the certificate. It then writes the certificate and
 * the key into memory BIOs and copies their text out with bio_text. test_certificate caches the
 * result. Any OpenSSL failure goes to die, which aborts, so no caller ever gets a partial
 * certificate.
 */
#include "fakes/tls_cert.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qel::fakes {
namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "test certificate: %s failed\n", what);
    std::abort();
}

// Adapts an OpenSSL free function to unique_ptr, so each object is released when make_certificate
// returns.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // BIO_get_mem_data hands back a pointer into the BIO's own buffer, so the text is copied into
    // the string before the BioPtr frees the BIO.
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Subject and issuer are both this certificate, so extensions that refer to the issuer point
    // back at the certificate itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) die("adding an extension");
}

TestCertificate make_certificate() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) die("EC key generation");

    CertPtr cert(X509_new());
    if (!cert) die("X509_new");
    // Version 2 is the zero-based encoding of X.509 v3, which the extensions added below need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from one hour back, so a peer whose clock runs slightly behind still accepts it, until
    // ten years ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 60 * 60);
    X509_set_pubkey(cert.get(), key.get());

    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // An issuer equal to the subject makes the certificate self-signed.
    X509_set_issuer_name(cert.get(), name);

    add_extension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), NID_ext_key_usage, "serverAuth");

    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) die("signing");

    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    if (!cert_bio || !key_bio) die("BIO_new");
    if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) die("writing the certificate");
    if (PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        die("writing the key");
    return TestCertificate{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

}  // namespace

const TestCertificate& test_certificate() {
    // A function-local static is initialised once, on the first call, even when several threads
    // call at the same time.
    static const TestCertificate certificate = make_certificate();
    return certificate;
}

}  // namespace qel::fakes
