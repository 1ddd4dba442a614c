#pragma once
// The sample service on HTTPS: a server on 127.0.0.1 that hands each request to SampleService.
// Known limit of the underlying server: a Range header it rejects (not "bytes=" with numbers, or
// a last byte before the first) is answered 416 by the server itself before the service sees it.
#include <functional>
#include <memory>
#include <string>

#include "authority.h"
#include "core/result.h"
#include "sample_service.h"

namespace httplib { class SSLServer; }

namespace pellaro::sample {

class Server {
 public:
  // Called after each answer (from the server's threads), e.g. to print a log line.
  using Observer = std::function<void(const Request&, const Reply&)>;

  // Binds 127.0.0.1:`port` (0: a free port) with `identity` as the server's certificate.
  static Result<std::unique_ptr<Server>, std::string> bind(SampleService& service, const Identity& identity,
                                                            int port, Observer observer = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string origin() const;  // "https://127.0.0.1:{port}"

  // Serves until stop() is called from another thread. A stop() before the server runs is
  // lost: wait for running() first.
  void run();
  bool running() const;
  void stop();

 private:
  Server() = default;

  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
};

}  // namespace pellaro::sample
