#pragma once
// A certificate authority made in memory when a test starts, and the server certificates it
// signs for the test web service. Nothing touches the system's trust store: a client trusts
// the authority only when given its PEM text (ServiceConfig::extra_roots_pem).
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace pellaro::testing {

struct X509Deleter { void operator()(X509* certificate) const { X509_free(certificate); } };
struct KeyDeleter { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };
using CertificatePtr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// A certificate with its private key.
struct Identity {
  CertificatePtr certificate;
  KeyPtr key;
};

class TestCa {
 public:
  // A new authority with a name of its own (P-256 key, valid from an hour ago for 30 days).
  TestCa();

  // The authority the test web service uses unless told otherwise; made once per process.
  static const TestCa& shared();

  // The authority's certificate as PEM text.
  const std::string& pem() const { return pem_; }

  // A server certificate for the names "127.0.0.1" (address) and "localhost", signed by this
  // authority.
  Identity issue_server_identity() const;

 private:
  Identity authority_;
  std::string pem_;
};

}  // namespace pellaro::testing
