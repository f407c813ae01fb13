/*
 * Builds a small certificate chain in memory with OpenSSL and hands it out as PEM text. The
 * constructor makes the authority's key and self-signed certificate first, since each later server
 * certificate is signed with that pair. Both kinds come from new_certificate(), which takes the
 * self-signed branch when no issuer is given, and pem() serialises the results. Failed checks
 * surface as std::runtime_error.
 */
#include "support/test_authority.h"

#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testkit {

namespace {

// These deleters let std::unique_ptr release OpenSSL objects through their own free functions,
// also when check() throws halfway through a build.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test authority: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// Reads the public key and the issuer out of the certificates passed in, so the key must already
// be set on `cert` before "hash" is asked for.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "bad extension");
  // -1 appends. X509_add_ext stores a copy, so `ext` is still owned here and must be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, valid from an hour ago for a day; self-signed without an issuer.
Cert new_certificate(EVP_PKEY* key, const std::string& common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new failed");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject has to be filled in before it is
  // copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the signer's subject key identifier, which the authority's certificate got from the
    // "hash" line above.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host they dialled against these entries; a literal address needs an IP
    // entry, not a DNS one.
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Comes last because the signature covers every field and extension set above.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing failed");
  return cert;
}

template <class Write>
std::string pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && write(bio) == 1, "PEM writing failed");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so it is copied before BIO_free.
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestAuthority::Impl {
  std::string name;
  Key key;
  Cert cert;
  // Starts at 2 because the authority's own certificate has serial 1; mutable so that the const
  // server_certificate() can advance it.
  mutable long next_serial = 2;
};

TestAuthority::TestAuthority(const std::string& name) : impl_(std::make_unique<Impl>()) {
  impl_->name = name;
  impl_->key = new_key();
  impl_->cert = new_certificate(impl_->key.get(), name, 1, nullptr, nullptr);
}

TestAuthority::~TestAuthority() = default;

std::string TestAuthority::certificate_pem() const {
  return pem([this](BIO* bio) { return PEM_write_bio_X509(bio, impl_->cert.get()); });
}

std::filesystem::path TestAuthority::certificate_file(const std::filesystem::path& dir) const {
  std::string file_name = impl_->name;
  for (char& c : file_name) {
    if (c == ' ' || c == '/') c = '-';
  }
  const auto path = dir / (file_name + ".pem");
  // The temporary stream is closed at the end of this statement, before the path is returned.
  std::ofstream(path, std::ios::binary) << certificate_pem();
  return path;
}

std::pair<std::string, std::string> TestAuthority::server_certificate() const {
  Key key = new_key();
  Cert cert = new_certificate(key.get(), "127.0.0.1", impl_->next_serial++, impl_->cert.get(), impl_->key.get());
  return {pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); }),
          pem([&](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

}  // namespace testkit
