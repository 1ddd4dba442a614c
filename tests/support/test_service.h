#pragma once
// The test web service: an HTTPS server on 127.0.0.1 (a free port), running in the test's own
// process, that plays the service's endpoints from per-test scripts, records every request and
// injects faults.
//
//   TestService svc;
//   svc.on_post("/api/link.php", [](const Recorded& request) {
//     return Answer::json(200, R"({"success":true})");
//   });
//   api::ServiceClient client(svc.config());   // trusts the test CA through extra_roots_pem
//   ... svc.requests() ...
//
// Scripts. An endpoint is a method and a path (without the query). `on(method, path, handler)`
// answers every request with what the handler returns; `enqueue(method, path, answer)` adds a
// canned answer that is used once, in order, before the handler. Unscripted endpoints answer 404.
// Handlers run on the server's threads: share state with the test through atomics or locks.
//
// Faults, per answer (chain them: Answer::bytes(200, data).cut_after(100)):
//   status            any status, any headers, any raw body (Answer::json, ::text, ::bytes)
//   stall()           hold the request before anything is sent, until release_stalls()
//   stall_after(n)    send the head and n body bytes, then hold until release_stalls()
//   drip(rate)        send the body at about `rate` bytes per second
//   cut_after(n)      send the head and n body bytes, then drop the connection
//   excess(n)         after the whole body, n bytes more than its Content-Length declares, as a
//                     write of their own; the connection is then kept for the next request
//   excess_in_last_write(n)  the same bytes in the one write that ends the body, so that TLS
//                     carries them in the body's last record (while that write, at most 16 KiB of
//                     body plus n, fits in one record)
//   chunked()         chunked transfer coding instead of Content-Length
//   broken_chunks()   chunked transfer coding whose framing turns to garbage after the first
//                     half of the body (the server then closes the connection)
//   redirects         Answer::redirect(url); redirect_chain(path, hops, final_url) for a chain;
//                     a second TestService is a second origin (another port),
//                     localhost_url() names this one under another host, and a TestService
//                     made with Scheme::http is an origin of another scheme.
// Byte content with ranges: serve(path, content) answers GETs with honest single ranges (206
// with Content-Range, 416 beyond the end, 200 without Range); ranged(request, content, faults)
// builds the same answer inside a handler, where RangeFaults can ignore the range (200) or send
// a wrong or no Content-Range.
//
// Every answer carries a Date of now unless it sets its own or asks without_date().
// Destruction releases every stalled request and stops the server cleanly.
//
// Known limit of the underlying server: a Range header it cannot parse is answered 416 by the
// server itself, before any script runs, and that request is not recorded.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/service_config.h"
#include "support/test_ca.h"

namespace pellaro::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as the service received it.
struct Recorded {
  std::string method;
  std::string target;  // path with query, as sent
  std::string path;    // path without query
  Fields headers;
  Fields params;       // query parameters
  std::string body;
  int client_port = 0;  // tells connections apart: reused connections keep their port

  // First header / query parameter of that name (header names ignore case).
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
};

struct Answer {
  int status = 200;
  Fields headers;
  std::string body;
  // Sent in place of `body` when set: content the service keeps (a served file), so that a large
  // answer costs no copy per request.
  std::shared_ptr<const std::string> kept_body;
  bool send_date = true;

  // Faults (see the file comment).
  bool hold_before_head = false;
  std::optional<std::size_t> hold_after;
  std::optional<std::size_t> cut_after_bytes;
  std::size_t excess_bytes = 0;
  bool excess_in_body_write = false;
  std::size_t drip_bytes_per_second = 0;
  bool chunked_coding = false;
  bool broken_chunking = false;

  static Answer json(int status, std::string body);
  static Answer text(int status, std::string body);
  static Answer bytes(int status, std::string body);
  static Answer redirect(std::string location, int status = 302);

  Answer& header(std::string name, std::string value);
  Answer& without_date();
  Answer& stall();
  Answer& stall_after(std::size_t bytes);
  Answer& cut_after(std::size_t bytes);
  Answer& excess(std::size_t bytes);
  Answer& excess_in_last_write(std::size_t bytes);
  Answer& drip(std::size_t bytes_per_second);
  Answer& chunked();
  Answer& broken_chunks();
};

struct RangeFaults {
  bool ignore_range = false;                  // answer 200 with the whole content
  std::optional<std::string> content_range;   // sent in place of the honest one; "" sends none
};

// What an honest server answers to a GET of `content`: with one satisfiable "bytes=" range, 206
// and that slice with "Content-Range: bytes first-last/size"; beyond the end, 416 with
// "Content-Range: bytes */size"; without a Range, or with several ranges, 200 and everything.
Answer ranged(const Recorded& request, const std::string& content, const RangeFaults& faults = {});
// The same for content the service keeps: a whole-content answer refers to it instead of a copy.
Answer ranged(const Recorded& request, const std::shared_ptr<const std::string>& content,
              const RangeFaults& faults = {});

class TestService {
 public:
  using Handler = std::function<Answer(const Recorded&)>;

  enum class Scheme { https, http };

  explicit TestService(const TestCa& authority = TestCa::shared());
  // A plain-HTTP service (no TLS) for Scheme::http.
  explicit TestService(Scheme scheme, const TestCa& authority = TestCa::shared());
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  int port() const { return port_; }
  std::string origin() const;                     // "https://127.0.0.1:{port}" (or "http://…")
  std::string url(std::string_view path) const;   // origin + path
  std::string localhost_url(std::string_view path) const;  // "https://localhost:{port}" + path
  // Origin plus the authority's PEM as the only extra root.
  ServiceConfig config() const;

  void on(std::string method, std::string path, Handler handler);
  void on_get(std::string path, Handler handler) { on("GET", std::move(path), std::move(handler)); }
  void on_post(std::string path, Handler handler) { on("POST", std::move(path), std::move(handler)); }
  void enqueue(std::string method, std::string path, Answer answer);

  void serve(std::string path, std::string content, RangeFaults faults = {});
  // GET and POST of `path` redirect `hops` times in a row (path?hop=1, path?hop=2, ...), the
  // last time to `final_url`.
  void redirect_chain(std::string path, int hops, std::string final_url);

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(std::string_view path) const;

  // Waits until at least `count` answers have been written out whole, with whatever their
  // faults add after the body; false after `timeout`.
  bool wait_for_answers(std::size_t count, std::chrono::milliseconds timeout) const;

  // Lets every request held right now go on.
  void release_stalls();
  // Waits until at least `count` requests are being held; false after `timeout`.
  bool wait_for_stalls(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::string_view scheme_text() const;

  struct State;
  std::unique_ptr<State> state_;
  std::string authority_pem_;
  Scheme scheme_ = Scheme::https;
  int port_ = 0;
};

}  // namespace pellaro::testing
