/*
 * Builds a two-certificate chain with OpenSSL: a self-signed CA, then a server certificate signed
 * with the CA's key. The order is fixed, because the server certificate takes its issuer name, key
 * identifier and signature from the CA. Only the CA certificate is written to disk; the server's
 * certificate and key stay in the object as PEM strings. The CA key is freed when the constructor
 * ends, so nothing more can be signed under that CA. A step that fails its check throws
 * std::runtime_error.
 */
#include "peer/test_pki.h"

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace corvane::testing {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key make_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context says which certificates the value strings refer to: "hash" is computed from the
// subject's own public key, "keyid" is copied from the issuer's subject key identifier. The public
// key must therefore be set, and the CA's identifier added, before these are requested.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // This stores a copy, so the extension made above still has to be freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// BN_num_bytes leaves out leading zero bytes, so an r whose top byte is zero counts as 31 and the
// result is false.
bool full_length_signature(X509* cert) {
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert);
    const unsigned char* p = ASN1_STRING_get0_data(sig);
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, ASN1_STRING_length(sig));
    if (parsed == nullptr) return true;  // not ECDSA
    const bool full =
        BN_num_bytes(ECDSA_SIG_get0_r(parsed)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(parsed)) == 32;
    ECDSA_SIG_free(parsed);
    return full;
}

// A null issuer makes a self-signed CA, and issuer_key must then be the certificate's own key.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    // The subject name must be filled in by now, since a self-signed certificate copies its own
    // subject as issuer.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (issuer == nullptr) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    // Wine's crypt32 misreads an ECDSA signature whose r or s is shorter than 32 bytes (about one in 128
    // signatures), so the Windows client under wine refused one test service in sixty-odd. Signing again
    // until both are full keeps the tables about what they test; Windows and OpenSSL read either form.
    for (int attempt = 0;; ++attempt) {
        // ECDSA signatures normally use a fresh nonce, so signing the same certificate again gives
        // a new r and s.
        check(attempt < 64 && X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
        if (full_length_signature(cert.get())) break;
    }
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // The data pointer leads into the BIO's own buffer, so the bytes are copied before the BIO is
    // freed.
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

}  // namespace

TestPki::TestPki() {
    std::string templ = (std::filesystem::temp_directory_path() / "corvane-pki-XXXXXX").string();
    check(mkdtemp(templ.data()) != nullptr, "temp folder");
    // mkdtemp has replaced the X's in place, so templ now holds the real folder name.
    m_dir = templ;

    Key ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), "Corvane Test CA", nullptr, ca_key.get(), 1);
    Key server_key = make_key();
    Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2);

    m_ca_file = (m_dir / "ca.pem").string();
    // The temporary stream closes at the end of this statement, so the file is flushed before a
    // client can be given its path.
    std::ofstream(m_ca_file) << pem_of(ca.get());
    m_server_cert_pem = pem_of(server.get());
    m_server_key_pem = pem_of(server_key.get());
}

TestPki::~TestPki() {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

}  // namespace corvane::testing
