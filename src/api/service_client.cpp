#include "api/service_client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include "api/transfer.h"
#include "build_config.h"
#include "core/url.h"

namespace pellaro::api {

namespace {

// curl's global state is set up once per process, before the first handle is made.
CURLcode global_init_result() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

struct CertificateFree { void operator()(X509* certificate) const { X509_free(certificate); } };
using Certificates = std::vector<std::unique_ptr<X509, CertificateFree>>;

// Every certificate of a PEM text; text between certificates is skipped. Each one's extensions
// are decoded here: OpenSSL does that on a certificate's first use in a verification and caches
// the result under the certificate's lock, but other verifications read the cache without it, so
// roots shared by connections on several threads must have it filled before they are shared.
Certificates read_certificates(std::string_view pem) {
  Certificates certificates;
  if (pem.empty()) return certificates;
  std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                   &BIO_free);
  if (!input) return certificates;
  while (X509* certificate = PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(certificate);
    X509_check_purpose(certificate, -1, 0);  // only fills the cache; a bad certificate fails later
  }
  ERR_clear_error();  // the read that ends the loop leaves an "end of data" error behind
  return certificates;
}

// The embedded roots are parsed once per process: with OpenSSL 3 that takes a noticeable
// fraction of a second, and every client of the process trusts the same ones.
const Certificates& embedded_roots() {
  static const Certificates roots = read_certificates(build::trusted_roots_pem());
  return roots;
}

void add_to(X509_STORE* store, const Certificates& certificates) {
  // The store takes its own reference; a duplicate is refused harmlessly.
  for (const auto& certificate : certificates) X509_STORE_add_cert(store, certificate.get());
  ERR_clear_error();
}

}  // namespace

// What every request of the client shares: pooled connections, the share handle (name look-ups)
// with a lock per kind of data curl keeps in it, and the trusted roots, parsed once. OpenSSL
// locks the store internally, so all threads' connections may verify against it at once.
struct ServiceClient::Machinery {
  std::unique_ptr<ConnectionLanes> lanes = std::make_unique<ConnectionLanes>();
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  X509_STORE* trusted_roots = nullptr;

  ~Machinery() {
    lanes.reset();  // connections close before what they may still use goes away
    if (share != nullptr) curl_share_cleanup(share);
    if (trusted_roots != nullptr) X509_STORE_free(trusted_roots);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Machinery*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Machinery*>(self)->locks[data].unlock();
  }
};

ServiceClient::ServiceClient(ServiceConfig config, ClientOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}

ServiceClient::~ServiceClient() = default;

ServiceClient::Machinery& ServiceClient::machinery() const {
  std::call_once(once_, [this] {
    if (CURLcode result = global_init_result(); result != CURLE_OK) {
      throw std::runtime_error(std::string("HTTP client: ") + curl_easy_strerror(result));
    }
    auto made = std::make_unique<Machinery>();
    made->share = curl_share_init();
    if (made->share == nullptr) throw std::runtime_error("HTTP client: cannot create a share handle");
    made->trusted_roots = X509_STORE_new();
    if (made->trusted_roots == nullptr) throw std::runtime_error("HTTP client: cannot create a certificate store");
    add_to(made->trusted_roots, embedded_roots());
    add_to(made->trusted_roots, read_certificates(config_.extra_roots_pem));
    // Connections are pooled in lanes (connection_lanes.h), not here. TLS sessions are not shared
    // either: curl 7.88 hands one OpenSSL session object to connections on several threads, and
    // OpenSSL reads and frees its parts without the share's lock (a data race seen under load).
    CURLSHcode status = curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (status == CURLSHE_OK) status = curl_share_setopt(made->share, CURLSHOPT_LOCKFUNC, &Machinery::lock);
    if (status == CURLSHE_OK) status = curl_share_setopt(made->share, CURLSHOPT_UNLOCKFUNC, &Machinery::unlock);
    if (status == CURLSHE_OK) status = curl_share_setopt(made->share, CURLSHOPT_USERDATA, made.get());
    if (status != CURLSHE_OK) {
      throw std::runtime_error(std::string("HTTP client: ") + curl_share_strerror(status));
    }
    machinery_ = std::move(made);
  });
  return *machinery_;
}

Request ServiceClient::api_post(std::string_view path) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  Request request(*this, "POST", config_.origin + "/" + std::string(path));
  request.header("Accept", "application/json");
  request.timeout(api_request_timeout);
  return request;
}

Request ServiceClient::get(std::string url) const { return Request(*this, "GET", std::move(url)); }

bool ServiceClient::is_service_origin(std::string_view url) const {
  return url::is_service_origin(url, config_.origin);
}

Result<Response, TransportFailure> ServiceClient::send(const Request& request,
                                                       const BodyFilter& wants_body) const {
  Response response;
  bool oversized = false;
  StreamHandlers collect{
      .on_headers =
          [&](long status, const HeaderList& headers) {
            response.status = status;
            response.headers = headers;
            return !wants_body || wants_body(status) ? Flow::proceed : Flow::stop;
          },
      .on_block =
          [&](std::string_view block) {
            if (block.size() > max_buffered_answer - response.body.size()) {
              oversized = true;
              return Flow::stop;
            }
            response.body.append(block);
            return Flow::proceed;
          },
      .on_tick = nullptr,
  };
  auto ended = stream(request, collect);
  if (oversized) return fail(TransportFailure::decoding);
  if (!ended) return fail(ended.error());
  return response;
}

Result<StreamEnd, TransportFailure> ServiceClient::stream(const Request& request,
                                                          const StreamHandlers& handlers) const {
  Machinery& shared = machinery();
  TransferSettings settings{
      .share = shared.share,
      .lanes = *shared.lanes,
      .trusted_roots = shared.trusted_roots,
      .environment = options_.environment,
      .time_limit_cap = options_.time_limit_cap,
  };
  return run_transfer(settings, request, handlers);
}

}  // namespace pellaro::api
