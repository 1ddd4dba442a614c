#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace pellaro::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void set_common_name(X509_NAME* name, const std::string& common_name) {
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "subject name");
}

// Adds an extension written in OpenSSL's configuration syntax.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject go into the context so that values such as "hash" and "keyid:always" are
  // computed from the right certificates.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  bool added = X509_add_ext(certificate, extension, -1) == 1;
  // X509_add_ext stores its own copy, so the local extension is freed whether or not adding
  // worked.
  X509_EXTENSION_free(extension);
  check(added, "adding an extension");
}

// A version 3 certificate for `key` with a random serial, valid from an hour ago for 30 days,
// not yet signed and without extensions.
CertificatePtr new_certificate(EVP_PKEY* key, const std::string& common_name) {
  CertificatePtr certificate(X509_new());
  check(certificate != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 version 3, which extensions need.
  check(X509_set_version(certificate.get(), 2) == 1, "version");
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // ASN.1 integers are signed; clearing the top bit keeps the serial positive, so a first byte of
  // 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get())) != nullptr,
        "serial");
  BN_free(number);
  // Starting an hour back means a certificate checked right after it is made is already valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60L * 60);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 24 * 60 * 60);
  check(X509_set_pubkey(certificate.get(), key) == 1, "public key");
  set_common_name(X509_get_subject_name(certificate.get()), common_name);
  return certificate;
}

std::string to_pem(X509* certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM");
  char* data = nullptr;
  // The memory BIO's data has no terminating null, so exactly `length` bytes are copied while the
  // BIO still owns them.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string random_suffix() {
  unsigned char bytes[4];
  check(RAND_bytes(bytes, sizeof bytes) == 1, "random");
  static const char digits[] = "0123456789abcdef";
  std::string text;
  // Each byte gives two lower-case hex digits, so 0xa7 becomes "a7" and the suffix is eight
  // characters long.
  for (unsigned char byte : bytes) text += {digits[byte >> 4], digits[byte & 15]};
  return text;
}

}  // namespace

TestCa::TestCa() {
  authority_.key = new_key();
  authority_.certificate = new_certificate(authority_.key.get(), "Pellaro Test CA " + random_suffix());
  X509* certificate = authority_.certificate.get();
  // Issuer equal to subject makes the root self-signed.
  check(X509_set_issuer_name(certificate, X509_get_subject_name(certificate)) == 1, "issuer");
  add_extension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(certificate, certificate, NID_subject_key_identifier, "hash");
  check(X509_sign(certificate, authority_.key.get(), EVP_sha256()) > 0, "signing");
  pem_ = to_pem(certificate);
}

const TestCa& TestCa::shared() {
  // A function-local static is built once, on the first call, even when several threads call at
  // the same time.
  static const TestCa authority;
  return authority;
}

Identity TestCa::issue_server_identity() const {
  Identity server;
  server.key = new_key();
  server.certificate = new_certificate(server.key.get(), "127.0.0.1");
  X509* certificate = server.certificate.get();
  X509* issuer = authority_.certificate.get();
  check(X509_set_issuer_name(certificate, X509_get_subject_name(issuer)) == 1, "issuer");
  add_extension(certificate, issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(certificate, issuer, NID_key_usage, "critical,digitalSignature");
  add_extension(certificate, issuer, NID_ext_key_usage, "serverAuth");
  // Naming both the address and localhost lets a client that connects by either name pass the host
  // check.
  add_extension(certificate, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_extension(certificate, issuer, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(certificate, authority_.key.get(), EVP_sha256()) > 0, "signing");
  return server;
}

}  // namespace pellaro::testing
