#include "authority.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace pellaro::sample {

namespace {

namespace fs = std::filesystem;

constexpr long hour = 60L * 60;
constexpr long day = 24 * hour;

// The text of OpenSSL's latest error after `what`, and the error queue cleared.
std::string openssl_failure(const std::string& what) {
  // ERR_get_error takes the earliest queued error; clearing the rest keeps stale entries out of
  // the next failure's message.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // A failed random source gives an empty string rather than an error; in this file the result
  // only suffixes the authority's name.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) return {};
  static const char digits[] = "0123456789abcdef";
  std::string text;
  // Each byte gives two lowercase digits, high half first: 0xa5 becomes "a5".
  for (unsigned char byte : raw) text += {digits[byte >> 4], digits[byte & 15]};
  return text;
}

Result<PrivateKey, std::string> new_key() {
  PrivateKey key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_failure("making a key"));
  return key;
}

// Adds an extension written in OpenSSL's configuration syntax.
bool add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The issuer certificate supplies what extensions such as authorityKeyIdentifier read; a
  // self-signed authority passes itself as both.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  // X509_add_ext stores its own copy, so the extension is freed here whether or not it was added.
  X509_EXTENSION_free(extension);
  return added;
}

// A version 3 certificate of `key` named `common_name`, with a random serial, valid from an
// hour ago for `lifetime_seconds`, issued by `issuer_name`; not yet signed, without extensions.
Result<Certificate, std::string> new_certificate(EVP_PKEY* key, const std::string& common_name,
                                                 X509_NAME* issuer_name, long lifetime_seconds) {
  Certificate certificate(X509_new());
  unsigned char serial[16];
  if (!certificate || RAND_bytes(serial, sizeof serial) != 1) return fail(openssl_failure("making a certificate"));
  // Clearing the top bit keeps the DER INTEGER positive, leaving at most 127 random bits.
  serial[0] &= 0x7f;  // a positive serial
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_set = number != nullptr &&
                          BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get())) != nullptr;
  BN_free(number);
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  // Version 2 is X.509 version 3, the field being zero-based; the backdated start lets a client
  // whose clock runs up to an hour behind accept the certificate.
  const bool ok = serial_set && X509_set_version(certificate.get(), 2) == 1 &&
                  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -hour) != nullptr &&
                  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), lifetime_seconds) != nullptr &&
                  X509_set_pubkey(certificate.get(), key) == 1 &&
                  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                             0) == 1 &&
                  X509_set_issuer_name(certificate.get(), issuer_name ? issuer_name : subject) == 1;
  if (!ok) return fail(openssl_failure("filling in a certificate"));
  return certificate;
}

template <class Write>
Result<std::string, std::string> to_pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || !write(bio.get())) return fail(openssl_failure("writing PEM"));
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The memory BIO owns data, so it is copied into the string before the BIO is freed on return.
  return std::string(data, static_cast<std::size_t>(length));
}

Result<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // A failed open or an empty stream copy both give the same error.
  if (!(file && text << file.rdbuf())) return fail("cannot read " + path.string());
  return text.str();
}

// Writes `text` to a new file `path` with `mode`, through a temporary name in the same folder
// so that a half-written file never carries the final name.
Result<void, std::string> write_new_file(const fs::path& path, const std::string& text, mode_t mode) {
  // The temporary name sits beside the final one, so the rename stays on one file system and
  // replaces the name in one step.
  const fs::path temporary = path.string() + ".partial";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail("cannot create " + temporary.string() + ": " + std::strerror(errno));
  // A short write counts as failure with no retry; fsync puts the bytes on disk before the final
  // name appears.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // errno is saved because close may overwrite it.
  const int saved = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // When the write succeeded, errno is rename's; otherwise the saved write or fsync errno is
    // reported.
    const std::string reason = std::strerror(written ? errno : saved);
    ::unlink(temporary.c_str());
    return fail("cannot write " + path.string() + ": " + reason);
  }
  return {};
}

Result<Identity, std::string> make_authority() {
  auto key = new_key();
  if (!key) return fail(key.error());
  // The random suffix gives authorities made at different times different names; 3650 days is
  // about ten years.
  auto certificate = new_certificate(key->get(), "Pellaro Sample Service CA " + random_hex(4), nullptr, 3650 * day);
  if (!certificate) return fail(certificate.error());
  X509* raw = certificate->get();
  // pathlen:0 lets the authority sign only end-entity certificates, which is all
  // issue_server_identity makes.
  const bool ok = add_extension(raw, raw, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
                  add_extension(raw, raw, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                  add_extension(raw, raw, NID_subject_key_identifier, "hash") &&
                  X509_sign(raw, key->get(), EVP_sha256()) > 0;
  if (!ok) return fail(openssl_failure("signing the authority"));
  return Identity{std::move(certificate).value(), std::move(key).value()};
}

Result<Identity, std::string> load_authority(const std::string& certificate_pem, const std::string& key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> certificate_input(
      BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_input(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                      &BIO_free);
  if (!certificate_input || !key_input) return fail(openssl_failure("reading the authority"));
  Certificate certificate(PEM_read_bio_X509(certificate_input.get(), nullptr, nullptr, nullptr));
  if (!certificate) return fail(openssl_failure("reading the authority's certificate"));
  PrivateKey key(PEM_read_bio_PrivateKey(key_input.get(), nullptr, nullptr, nullptr));
  if (!key) return fail(openssl_failure("reading the authority's key"));
  // Refuses a key that does not match the certificate, which would make every issued certificate
  // fail verification.
  if (X509_check_private_key(certificate.get(), key.get()) != 1)
    return fail(openssl_failure("the authority's key does not belong to its certificate"));
  return Identity{std::move(certificate), std::move(key)};
}

}  // namespace

Result<Authority, std::string> Authority::open_or_create(const fs::path& folder) {
  const fs::path certificate_path = folder / authority_certificate_file;
  const fs::path key_path = folder / authority_key_file;
  std::error_code error;
  const bool has_certificate = fs::exists(certificate_path, error);
  const bool has_key = fs::exists(key_path, error);

  Authority authority;
  // Either file present means an existing authority; having only one is refused rather than
  // overwritten with a new pair.
  if (has_certificate || has_key) {
    if (!has_certificate || !has_key)
      return fail(folder.string() + " holds only one of " + authority_certificate_file + " and " +
                  authority_key_file + "; remove the folder to make a new authority");
    auto certificate_pem = read_text(certificate_path);
    if (!certificate_pem) return fail(certificate_pem.error());
    auto key_pem = read_text(key_path);
    if (!key_pem) return fail(key_pem.error());
    auto loaded = load_authority(*certificate_pem, *key_pem);
    if (!loaded) return fail(loaded.error());
    authority.self_ = std::move(loaded).value();
    // pem_ keeps the certificate text exactly as it was read from disk.
    authority.pem_ = std::move(certificate_pem).value();
    return authority;
  }

  auto made = make_authority();
  if (!made) return fail(made.error());
  auto certificate_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, made->certificate.get()) == 1; });
  auto key_pem = to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, made->key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  if (!certificate_pem) return fail(certificate_pem.error());
  if (!key_pem) return fail(key_pem.error());
  // The folder may already exist; create_directories then succeeds without error.
  fs::create_directories(folder, error);
  if (error) return fail("cannot create " + folder.string() + ": " + error.message());
  // The key first: a certificate on disk always has its key beside it.
  if (auto written = write_new_file(key_path, *key_pem, 0600); !written) return fail(written.error());
  // The certificate is readable by others at 0644, while the key stays 0600 for its owner.
  if (auto written = write_new_file(certificate_path, *certificate_pem, 0644); !written) return fail(written.error());
  authority.self_ = std::move(made).value();
  authority.pem_ = std::move(certificate_pem).value();
  return authority;
}

Result<Identity, std::string> Authority::issue_server_identity() const {
  auto key = new_key();
  if (!key) return fail(key.error());
  X509* issuer = self_.certificate.get();
  // The issuer name is the authority's subject, so the chain links from this certificate to the
  // authority.
  auto certificate = new_certificate(key->get(), "127.0.0.1", X509_get_subject_name(issuer), 365 * day);
  if (!certificate) return fail(certificate.error());
  X509* raw = certificate->get();
  const bool ok = add_extension(raw, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
                  add_extension(raw, issuer, NID_key_usage, "critical,digitalSignature") &&
                  add_extension(raw, issuer, NID_ext_key_usage, "serverAuth") &&
                  add_extension(raw, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
                  add_extension(raw, issuer, NID_authority_key_identifier, "keyid:always") &&
                  X509_sign(raw, self_.key.get(), EVP_sha256()) > 0;
  if (!ok) return fail(openssl_failure("signing the server certificate"));
  return Identity{std::move(certificate).value(), std::move(key).value()};
}

}  // namespace pellaro::sample
