#include "support/test_service.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pellaro::testing {

namespace {

// Lengths must match first; each char goes through unsigned char before std::tolower, because a
// negative char value is outside what tolower accepts.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Linear scan that returns the first match, so a name given twice yields its earliest value;
// nullopt when nothing matches, including on an empty list.
std::optional<std::string> find_field(const Fields& fields, std::string_view name, bool ignore_case) {
  for (const auto& [key, value] : fields) {
    if (ignore_case ? same_ignoring_case(key, name) : key == name) return value;
  }
  return std::nullopt;
}

// Now as an HTTP date (IMF-fixdate), e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date_now() {
  // gmtime_r gives UTC, so the literal GMT suffix holds; the formatted date is 29 characters, well
  // inside the 64-byte buffer.
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

struct ByteRange {
  std::size_t first, last;  // inclusive
};

// One "bytes=" range against a content of `size` bytes. nullopt: no usable single range (the
// whole content is sent); a range with first > last: not satisfiable.
std::optional<ByteRange> single_range(const std::string& header, std::size_t size) {
  constexpr std::string_view unit = "bytes=";
  // Several ranges (any comma) or another unit give nullopt, so the caller sends the whole content
  // with 200.
  if (!header.starts_with(unit) || header.find(',') != std::string::npos) return std::nullopt;
  std::string spec = header.substr(unit.size());
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string first_text = spec.substr(0, dash), last_text = spec.substr(dash + 1);
  // Under 19 digits keeps the value below 10^18, so std::stoull cannot throw out_of_range; empty
  // text does not count as digits.
  auto digits = [](const std::string& text) {
    return !text.empty() && text.size() < 19 && std::all_of(text.begin(), text.end(), ::isdigit);
  };
  // Suffix form "bytes=-n": with 10 bytes, "-3" gives {7,9} and "-20" clamps to {0,9}; "-0" or
  // empty content gives the unsatisfiable {1,0}.
  if (first_text.empty()) {  // the last n bytes
    if (!digits(last_text)) return std::nullopt;
    std::size_t count = std::stoull(last_text);
    if (count == 0 || size == 0) return ByteRange{1, 0};
    return ByteRange{size - std::min(count, size), size - 1};
  }
  // Both ends must be digits, except an open end such as "bytes=5-".
  if (!digits(first_text) || (!last_text.empty() && !digits(last_text))) return std::nullopt;
  std::size_t first = std::stoull(first_text);
  // The end is clamped to the last byte: with 10 bytes, "bytes=4-99" gives {4,9}, and an open end
  // reaches 9.
  std::size_t last = last_text.empty() ? size - 1 : std::min<std::size_t>(std::stoull(last_text), size - 1);
  // A reversed range such as "bytes=5-2" counts as unusable, so the whole content goes out with
  // 200, not 416.
  if (!last_text.empty() && std::stoull(last_text) < first) return std::nullopt;
  // A start at or past the end, e.g. "bytes=10-" on 10 bytes, is unsatisfiable, signalled by first
  // > last.
  if (first >= size) return ByteRange{1, 0};
  return ByteRange{first, last};
}

// Queued answers are consumed before the handler is asked.
struct Route {
  TestService::Handler handler;
  std::deque<Answer> queued;
};

}  // namespace

// Header names match regardless of case; query parameters (param) match exactly.
std::optional<std::string> Recorded::header(std::string_view name) const {
  return find_field(headers, name, true);
}

std::optional<std::string> Recorded::param(std::string_view name) const {
  return find_field(params, name, false);
}

// write() later takes Content-Type out of the header list and passes it to the content provider
// instead.
Answer Answer::json(int status, std::string body) {
  return bytes(status, std::move(body)).header("Content-Type", "application/json");
}

Answer Answer::text(int status, std::string body) {
  return bytes(status, std::move(body)).header("Content-Type", "text/plain; charset=utf-8");
}

Answer Answer::bytes(int status, std::string body) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

Answer Answer::redirect(std::string location, int status) {
  return bytes(status, "").header("Location", std::move(location));
}

// Appends without replacing, so a name given twice is sent twice, except Content-Type, where
// write() keeps the last value.
Answer& Answer::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Answer& Answer::without_date() { send_date = false; return *this; }
Answer& Answer::stall() { hold_before_head = true; return *this; }
Answer& Answer::stall_after(std::size_t bytes) { hold_after = bytes; return *this; }
Answer& Answer::cut_after(std::size_t bytes) { cut_after_bytes = bytes; return *this; }
Answer& Answer::excess(std::size_t bytes) { excess_bytes = bytes; return *this; }
// Sets the same count as excess() plus a flag; the flag only matters in body_provider, so an empty
// unchunked body still gets the excess in a write of its own.
Answer& Answer::excess_in_last_write(std::size_t bytes) {
  excess_bytes = bytes;
  excess_in_body_write = true;
  return *this;
}
Answer& Answer::drip(std::size_t bytes_per_second) { drip_bytes_per_second = bytes_per_second; return *this; }
Answer& Answer::chunked() { chunked_coding = true; return *this; }
Answer& Answer::broken_chunks() { broken_chunking = true; return *this; }

namespace {

// `kept`, when given, holds `content`: a whole-content answer then refers to it.
Answer ranged_answer(const Recorded& request, const std::string& content, const std::shared_ptr<const std::string>& kept,
                     const RangeFaults& faults) {
  // The Range header is looked up regardless of case; ignore_range skips parsing, so the answer is
  // 200 with everything.
  auto range_header = request.header("Range");
  std::optional<ByteRange> range;
  if (range_header && !faults.ignore_range) range = single_range(*range_header, content.size());
  std::string total = std::to_string(content.size());
  Answer answer;
  std::optional<std::string> content_range;
  if (!range) {
    // With kept given, the body stays empty and kept_body carries the content, so write() streams
    // the shared string without a copy.
    answer = Answer::bytes(200, kept ? std::string() : content);
    answer.kept_body = kept;
  } else if (range->first > range->last) {
    answer = Answer::bytes(416, "");
    content_range = "bytes */" + total;
  } else {
    // For 10 bytes and {2,5}: substr(2, 4) and "Content-Range: bytes 2-5/10".
    answer = Answer::bytes(206, content.substr(range->first, range->last - range->first + 1));
    content_range = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" + total;
  }
  // A non-empty override replaces the honest header, an empty one removes it; an override also
  // adds the header to a 200 answer, which has none otherwise.
  if (faults.content_range) content_range = faults.content_range->empty() ? std::nullopt : faults.content_range;
  if (content_range) answer.header("Content-Range", *content_range);
  // Whatever the status, the answer is labelled application/zip and advertises byte ranges.
  return answer.header("Content-Type", "application/zip").header("Accept-Ranges", "bytes");
}

}  // namespace

Answer ranged(const Recorded& request, const std::string& content, const RangeFaults& faults) {
  return ranged_answer(request, content, nullptr, faults);
}

// The pointer is dereferenced, so it must not be null.
Answer ranged(const Recorded& request, const std::shared_ptr<const std::string>& content, const RangeFaults& faults) {
  return ranged_answer(request, *content, content, faults);
}

struct TestService::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  // A generation counter: a held thread waits for it to change from the value it saw on entry, so
  // release_stalls frees only threads already held, not later ones.
  std::uint64_t releases = 0;
  std::size_t held = 0;
  std::size_t answered = 0;  // answers written out whole
  std::vector<Recorded> recorded;
  std::map<std::pair<std::string, std::string>, Route> routes;
  // Holds either an httplib::SSLServer or a plain httplib::Server, depending on the scheme.
  std::unique_ptr<httplib::Server> server;
  std::thread listener;

  // Holds the calling server thread until the test releases it; false when the service stops.
  bool hold() {
    // Counting this thread in `held` and notifying lets wait_for_stalls see it; returns false when
    // stopping even if a release came at the same time.
    std::unique_lock lock(mutex);
    std::uint64_t seen = releases;
    ++held;
    changed.notify_all();
    changed.wait(lock, [&] { return stopping || releases != seen; });
    --held;
    return !stopping;
  }

  // Sleeps unless the service stops meanwhile; false when it stops.
  bool pause(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex);
    // wait_for returns true when stopping became true, so the negation is false on stop and true
    // after a full interval.
    return !changed.wait_for(lock, interval, [&] { return stopping; });
  }

  Answer answer_for(const Recorded& request) {
    Handler handler;
    {
      // The lock covers only the lookup; the handler is copied out and run unlocked, so a handler
      // may call service methods that take the same mutex, such as requests(), and a slow handler
      // does not block others.
      std::lock_guard lock(mutex);
      auto route = routes.find({request.method, request.path});
      // Routes are keyed on method and path without the query.
      if (route == routes.end()) return Answer::text(404, "no script for " + request.method + " " + request.path);
      if (!route->second.queued.empty()) {
        Answer next = std::move(route->second.queued.front());
        route->second.queued.pop_front();
        return next;
      }
      handler = route->second.handler;
    }
    // A route made only by enqueue has no handler, so it answers 404 once its queue is empty.
    if (!handler) return Answer::text(404, "no answer left for " + request.path);
    // Only std::exception types become a 500 carrying the message.
    try {
      return handler(request);
    } catch (const std::exception& error) {
      return Answer::text(500, std::string("script failed: ") + error.what());
    }
  }

  void dispatch(const httplib::Request& incoming, httplib::Response& outgoing) {
    // Recording comes first, so a request is logged even if it is then answered 404 or held.
    Recorded request = record(incoming);
    Answer answer = answer_for(request);
    // When the service stops during the hold, the answer is dropped and 503 sent instead.
    if (answer.hold_before_head && !hold()) {
      outgoing.status = 503;
      return;
    }
    write(std::move(answer), outgoing);
  }

  Recorded record(const httplib::Request& incoming) {
    // Aggregate order: method, target (with query), path, headers, params, body, client port.
    Recorded request{incoming.method, incoming.target, incoming.path, {}, {}, incoming.body, incoming.remote_port};
    for (const auto& [name, value] : incoming.headers) request.headers.emplace_back(name, value);
    for (const auto& [name, value] : incoming.params) request.params.emplace_back(name, value);
    std::lock_guard lock(mutex);
    recorded.push_back(request);
    return request;
  }

  // Content-Type is kept out of the header list because the content provider calls take it as an
  // argument; without one the body goes out as application/octet-stream.
  void write(Answer answer, httplib::Response& outgoing) {
    outgoing.status = answer.status;
    std::string content_type = "application/octet-stream";
    for (auto& [name, value] : answer.headers) {
      if (same_ignoring_case(name, "Content-Type")) {
        content_type = value;
      } else {
        outgoing.headers.emplace(name, value);
      }
    }
    // Date is added unless without_date() was asked or the script set its own, matched regardless
    // of case.
    if (answer.send_date && !find_field(answer.headers, "Date", true)) outgoing.headers.emplace("Date", http_date_now());
    // The body is held in a shared_ptr because the provider lambdas outlive this call and the
    // Answer.
    auto body = answer.kept_body ? answer.kept_body : std::make_shared<const std::string>(std::move(answer.body));
    if (answer.broken_chunking) return write_broken_chunks(*body, content_type, outgoing);
    if (body->empty() && answer.excess_bytes > 0 && !answer.chunked_coding) {
      return write_excess_after_empty_body(answer.excess_bytes, content_type, outgoing);
    }
    // An empty body without faults sets no provider, so only the status and headers go out.
    bool needs_provider =
        !body->empty() || answer.chunked_coding || answer.hold_after || answer.cut_after_bytes || answer.excess_bytes;
    if (!needs_provider) return;
    auto provider = body_provider(body, answer);
    if (answer.chunked_coding) {
      outgoing.set_chunked_content_provider(content_type, [provider, body](std::size_t offset, httplib::DataSink& sink) {
        // The provider is called again at the end of the body; that call ends the chunked stream,
        // and an empty chunked body ends at once.
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        return provider(offset, sink);
      });
    } else {
      // This overload declares Content-Length as the body size; the length argument passed to the
      // callback is not needed.
      outgoing.set_content_provider(body->size(), content_type,
                                    [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      return provider(offset, sink);
                                    });
    }
  }

  // The first half of the body as one proper chunk, then a size line that is no number. The
  // framing is written by hand: a body without a length goes out as it is, and the connection
  // closes after it.
  static void write_broken_chunks(const std::string& body, const std::string& content_type,
                                  httplib::Response& outgoing) {
    // For a 10-byte body: "5\r\n", the first 5 bytes, "\r\nzz\r\n", then the other 5 bytes
    // unframed.
    const std::string first = body.substr(0, body.size() / 2);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", first.size());
    auto framed = std::make_shared<const std::string>(size_line + first + "\r\nzz\r\n" + body.substr(first.size()));
    outgoing.set_header("Transfer-Encoding", "chunked");
    outgoing.set_content_provider(content_type, [framed](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= framed->size()) {
        sink.done();
        return true;
      }
      // All framed bytes from the offset go out in one write.
      return sink.write(framed->data() + offset, framed->size() - offset);
    });
  }

  // An empty body, declared as such, then the excess in a write of its own. The server takes a
  // provider of no length for a body without one (no Content-Length), so the length is declared
  // here; the connection is kept all the same.
  static void write_excess_after_empty_body(std::size_t excess, const std::string& content_type,
                                            httplib::Response& outgoing) {
    outgoing.set_header("Content-Length", "0");
    outgoing.set_content_provider(content_type, [excess](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= excess) {
        sink.done();
        return true;
      }
      // All excess bytes go out in one call; once the offset passed back reaches the excess count,
      // the body is ended.
      return sink.write(std::string(excess, 'x').data(), excess);
    });
  }

  // Writes the next piece of `body` from `offset`, applying the answer's faults. Returning false
  // makes the server drop the connection.
  std::function<bool(std::size_t, httplib::DataSink&)> body_provider(std::shared_ptr<const std::string> body,
                                                                     const Answer& answer) {
    // held_once is shared by every copy of the provider, so the hold happens once even though the
    // provider runs per piece; the fault values are copied out because the Answer is gone once
    // write() returns.
    auto held_once = std::make_shared<bool>(false);
    std::size_t rate = answer.drip_bytes_per_second;
    auto hold_at = answer.hold_after;
    auto cut_at = answer.cut_after_bytes;
    auto excess = answer.excess_bytes;
    bool excess_joins_body = answer.excess_in_body_write;
    return [this, body, held_once, rate, hold_at, cut_at, excess, excess_joins_body](std::size_t offset,
                                                                                      httplib::DataSink& sink) {
      // Pieces before hold_at are capped at it, so the offset lands exactly on hold_at and exactly
      // that many bytes are out before the hold.
      if (hold_at && offset >= *hold_at && !*held_once) {
        *held_once = true;
        if (!hold()) return false;
      }
      // Pieces are capped at cut_at as well, so exactly cut_at body bytes go out before the
      // connection is dropped.
      if (cut_at && offset >= *cut_at) return false;
      constexpr auto drip_interval = std::chrono::milliseconds(50);
      // A piece of rate/20 every 50 ms gives about `rate` bytes per second: rate 1000 sends 50
      // bytes per pause; below 20 B/s the 1-byte minimum sends 20 B/s. Without drip, pieces are
      // 16384 bytes.
      std::size_t piece = rate > 0 ? std::max<std::size_t>(1, rate / 20) : 16384;
      piece = std::min(piece, body->size() - offset);
      if (hold_at && offset < *hold_at) piece = std::min(piece, *hold_at - offset);
      if (cut_at) piece = std::min(piece, *cut_at - offset);
      // The pause comes before each write and drops the connection when the service stops
      // meanwhile.
      if (rate > 0 && !pause(drip_interval)) return false;
      // Bytes beyond the declared length: the server counts the answer as written once the body
      // is, and keeps the connection for the next request.
      const bool last = offset + piece == body->size();
      // With a cut or hold before the end, `last` is reached only if the body gets that far.
      if (excess > 0 && last && excess_joins_body) {
        std::string joined = body->substr(offset, piece) + std::string(excess, 'x');
        return sink.write(joined.data(), joined.size());
      }
      if (!sink.write(body->data() + offset, piece)) return false;
      if (excess > 0 && last) return sink.write(std::string(excess, 'x').data(), excess);
      return true;
    };
  }
};

// Without a scheme the service uses HTTPS.
TestService::TestService(const TestCa& authority) : TestService(Scheme::https, authority) {}

TestService::TestService(Scheme scheme, const TestCa& authority)
    : state_(std::make_unique<State>()), authority_pem_(authority.pem()), scheme_(scheme) {
  if (scheme == Scheme::https) {
    Identity identity = authority.issue_server_identity();
    // The server keeps its own references to the certificate and the key.
    state_->server = std::make_unique<httplib::SSLServer>(identity.certificate.get(), identity.key.get());
  } else {
    state_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *state_->server;
  // is_valid is false when the server could not be set up, e.g. when TLS set-up with the
  // certificate failed.
  if (!server.is_valid()) throw std::runtime_error("test service: server set-up failed");
  // Each held, dripping or running request keeps one of these 32 workers busy until it ends.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Small writes (a head, then a short body) go out at once instead of waiting for an ACK.
  server.set_tcp_nodelay(true);
  // An idle connection kept by a client holds the server's shutdown for up to this long.
  server.set_keep_alive_timeout(1);
  // A kept connection serves at most 1000 requests.
  server.set_keep_alive_max_count(1000);
  // Ranges are answered by the scripts alone: the server must not cut bodies by itself.
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    // Clearing the parsed ranges stops the server from slicing bodies; the Range header itself
    // stays in the headers for ranged().
    const_cast<httplib::Request&>(request).ranges.clear();
    // Unhandled lets routing go on to the GET and POST handlers.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The raw State pointer stays valid for every callback: the destructor joins the listener before
  // state_ is freed.
  State* state = state_.get();
  auto dispatch = [state](const httplib::Request& request, httplib::Response& response) {
    state->dispatch(request, response);
  };
  // The server logs an answer once it has written all of it.
  server.set_logger([state](const httplib::Request&, const httplib::Response&) {
    {
      std::lock_guard lock(state->mutex);
      ++state->answered;
    }
    state->changed.notify_all();
  });
  // Only GET and POST reach dispatch; other methods are neither scripted nor recorded.
  server.Get(".*", dispatch);
  server.Post(".*", dispatch);
  // Port 0 is not asked for; bind_to_any_port picks a free port and returns a negative value on
  // failure.
  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test service: cannot listen on 127.0.0.1");
  state_->listener = std::thread([&server] { server.listen_after_bind(); });
  // stop() only takes effect once the server runs; wait for that before anyone may stop it.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestService::~TestService() {
  {
    // Setting stopping first makes held and pausing server threads return (503 or a dropped
    // connection), so stop() and join do not wait on a held request.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->server->stop();
  state_->listener.join();
}

std::string_view TestService::scheme_text() const { return scheme_ == Scheme::https ? "https" : "http"; }

std::string TestService::origin() const {
  return std::string(scheme_text()) + "://127.0.0.1:" + std::to_string(port_);
}

std::string TestService::url(std::string_view path) const { return origin() + std::string(path); }

// Reaches the same server under the host name "localhost", which the issued certificate also
// names.
std::string TestService::localhost_url(std::string_view path) const {
  return std::string(scheme_text()) + "://localhost:" + std::to_string(port_) + std::string(path);
}

ServiceConfig TestService::config() const { return ServiceConfig{origin(), authority_pem_}; }

void TestService::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  // Replaces any earlier handler for that endpoint and keeps its queued answers; operator[]
  // creates the route if needed.
  state_->routes[{std::move(method), std::move(path)}].handler = std::move(handler);
}

void TestService::enqueue(std::string method, std::string path, Answer answer) {
  std::lock_guard lock(state_->mutex);
  // Creates a route without a handler if none exists; answers queue in FIFO order per endpoint.
  state_->routes[{std::move(method), std::move(path)}].queued.push_back(std::move(answer));
}

void TestService::serve(std::string path, std::string content, RangeFaults faults) {
  // The content is stored once and shared by every answer; only GET is registered, so a POST to
  // the path answers 404.
  auto shared_content = std::make_shared<const std::string>(std::move(content));
  on_get(std::move(path), [shared_content, faults](const Recorded& request) {
    return ranged(request, shared_content, faults);
  });
}

void TestService::redirect_chain(std::string path, int hops, std::string final_url) {
  auto handler = [path, hops, final_url](const Recorded& request) {
    // With hops 3: no hop gives hop 0 and a redirect to path?hop=1, hop=1 goes to path?hop=2, and
    // hop=2 goes to final_url, making three redirects; hops of 1 or less redirect straight to
    // final_url. A non-numeric hop makes std::stoi throw, which answer_for turns into 500.
    int hop = std::stoi(request.param("hop").value_or("0"));
    if (hop + 1 >= hops) return Answer::redirect(final_url);
    return Answer::redirect(path + "?hop=" + std::to_string(hop + 1));
  };
  on_get(path, handler);
  on_post(path, handler);
}

std::vector<Recorded> TestService::requests() const {
  std::lock_guard lock(state_->mutex);
  // Copied under the lock, so the test gets a snapshot while server threads keep appending.
  return state_->recorded;
}

std::vector<Recorded> TestService::requests_to(std::string_view path) const {
  std::vector<Recorded> matching;
  for (Recorded& request : requests()) {
    // Compared against the path without query, so every hop of a chain matches.
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

void TestService::release_stalls() {
  {
    std::lock_guard lock(state_->mutex);
    // Only threads held at this moment see the counter change; a request that stalls afterwards
    // waits for the next release.
    ++state_->releases;
  }
  state_->changed.notify_all();
}

bool TestService::wait_for_answers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // `answered` counts from the start of the service, so count is cumulative, not relative to this
  // call.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->answered >= count; });
}

bool TestService::wait_for_stalls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->held >= count; });
}

}  // namespace pellaro::testing
