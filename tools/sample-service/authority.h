#pragma once
// The sample service's certificate authority, kept in a state folder so that a development
// build can embed its certificate once and trust every server certificate the service makes
// afterwards. The folder holds "ca.pem" (the certificate) and "ca-key.pem" (its key, readable by
// the owner only). Nothing here touches the system's trust store.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

namespace pellaro::sample {

struct X509Free { void operator()(X509* certificate) const { X509_free(certificate); } };
struct KeyFree { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

struct Identity {
  Certificate certificate;
  PrivateKey key;
};

inline constexpr const char* authority_certificate_file = "ca.pem";
inline constexpr const char* authority_key_file = "ca-key.pem";

class Authority {
 public:
  // Loads the authority kept in `folder`, or makes one there (and the folder) when neither of
  // its files exists. One file without the other is an error: it is never silently replaced,
  // since a build may already trust the certificate.
  static Result<Authority, std::string> open_or_create(const std::filesystem::path& folder);

  const std::string& pem() const { return pem_; }

  // A certificate for "127.0.0.1" (address) and "localhost", signed by this authority, valid
  // from an hour ago for a year. Made afresh on every start of the service.
  Result<Identity, std::string> issue_server_identity() const;

 private:
  Identity self_;
  std::string pem_;
};

}  // namespace pellaro::sample
