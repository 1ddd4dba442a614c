#include "api/transfer.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include <openssl/ssl.h>

#include "api/service_client.h"
#include "build_config.h"
#include "core/precise_sleep.h"

namespace pellaro::api {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter { void operator()(CURL* easy) const { curl_easy_cleanup(easy); } };
struct SlistDeleter { void operator()(curl_slist* list) const { curl_slist_free_all(list); } };
struct UrlDeleter { void operator()(CURLU* url) const { curl_url_cleanup(url); } };
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct Target {
  std::string scheme;
  std::string origin;  // scheme, host and port, to pick a lane with a connection there
};

// Scheme and origin of an absolute URL, or nullopt when curl cannot parse it. No scheme is
// guessed for a URL without one.
std::optional<Target> parse_target(const std::string& url) {
  UrlPtr handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  if (!scheme) return std::nullopt;
  auto host = part(CURLUPART_HOST, 0).value_or("");
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return Target{*scheme, *scheme + "://" + host + ":" + port};
}

// A name or value with a line break or NUL would let a value smuggle in further header lines.
bool is_clean_field(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The request's own header lines, plus lines that switch off curl's additions we do not want.
std::optional<SlistPtr> header_lines(const Request& request) {
  SlistPtr list;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    list.release();
    list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers().fields()) {
    if (name.empty() || !is_clean_field(name) || !is_clean_field(value)) return std::nullopt;
    // "Name;" is curl's way of sending a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return std::nullopt;
  }
  // No "Expect: 100-continue" round trip before a body.
  if (!append("Expect:")) return std::nullopt;
  // A POST without a body type of its own goes without one, not as a form.
  if (request.method() == "POST" && !request.headers().contains("Content-Type") &&
      !append("Content-Type:")) {
    return std::nullopt;
  }
  return list;
}

// A block of the body that waits for the instant its booking allows.
struct HeldBlock {
  Clock::time_point due;
  std::string bytes;
};

// Reads the answer's head and body as curl delivers them and passes them on. Heads of interim
// answers (1xx) and of redirects that curl follows are dropped: callers only see the final one.
// Paced blocks (see StreamHandlers::book_block) are held here until they are due; the reader
// also keeps the caller's tick.
class AnswerReader {
 public:
  explicit AnswerReader(const StreamHandlers& handlers)
      : handlers_(handlers), next_tick_(Clock::now() + stream_tick_interval) {}

  bool stopped() const { return stopped_; }
  bool head_delivered() const { return delivered_; }
  bool holding() const { return !held_.empty(); }

  // At the end of a transfer that had no body: the head is delivered now.
  void finish() {
    if (!delivered_) deliver_head();
  }

  // When the driver must come back at the latest: the next tick or the oldest held block's
  // instant, whichever is first.
  Clock::time_point next_wake() const {
    auto wake = handlers_.on_tick ? next_tick_ : Clock::now() + std::chrono::seconds(1);
    return held_.empty() ? wake : std::min(wake, held_.front().due);
  }

  // Runs the tick when it is due and hands over the held blocks whose instant has come.
  void catch_up() {
    auto now = Clock::now();
    if (handlers_.on_tick && now >= next_tick_) {
      next_tick_ = now + stream_tick_interval;
      if (handlers_.on_tick() == Flow::stop) stop();
    }
    while (!stopped_ && !held_.empty() && held_.front().due <= now) {
      HeldBlock block = std::move(held_.front());
      held_.pop_front();
      held_bytes_ -= block.bytes.size();
      hand_over(block.bytes);
    }
  }

  // Sleeps until the next wake-up and catches up.
  void wait_and_catch_up() {
    sleep_precisely_until(next_wake());
    catch_up();
  }

  // After the last byte has arrived: hands over every held block in its turn.
  void release_all() {
    while (!stopped_ && holding()) wait_and_catch_up();
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    size_t length = size * count;
    bool keep_going = static_cast<AnswerReader*>(self)->header_line(std::string_view(data, length));
    return keep_going ? length : 0;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    size_t length = size * count;
    bool keep_going = static_cast<AnswerReader*>(self)->body_block(std::string_view(data, length));
    return keep_going ? length : 0;
  }

 private:
  void stop() {
    stopped_ = true;
    held_.clear();
    held_bytes_ = 0;
  }

  bool header_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      begin_answer(line);
    } else if (line.empty()) {
      return end_of_head();
    } else if (line.front() == ' ' || line.front() == '\t') {
      append_continuation(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      fields_.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return true;
  }

  void begin_answer(std::string_view status_line) {
    fields_.clear();
    status_ = 0;
    auto space = status_line.find(' ');
    if (space == std::string_view::npos) return;
    for (char c : status_line.substr(space + 1, 3)) {
      if (c < '0' || c > '9') return;
      status_ = status_ * 10 + (c - '0');
    }
  }

  // Obsolete line folding: the line continues the previous field's value.
  void append_continuation(std::string_view line) {
    if (!fields_.empty()) fields_.back().second.append(" ").append(trim(line));
  }

  bool has_location() const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [](const auto& field) { return equal_ignoring_ascii_case(field.first, "Location"); });
  }

  bool end_of_head() {
    bool interim = status_ >= 100 && status_ < 200;
    // curl follows a redirect that names a Location; if it cannot, the transfer fails.
    bool followed = status_ >= 300 && status_ < 400 && has_location();
    if (interim || followed || delivered_) return true;
    return deliver_head();
  }

  bool deliver_head() {
    delivered_ = true;
    HeaderList headers;
    for (auto& [name, value] : fields_) headers.add(std::move(name), std::move(value));
    if (handlers_.on_headers && handlers_.on_headers(status_, headers) == Flow::stop) stop();
    return !stopped_;
  }

  bool body_block(std::string_view block) {
    if (!delivered_ && !deliver_head()) return false;
    if (block.empty()) return true;
    std::optional<Clock::time_point> due;
    if (handlers_.book_block) due = handlers_.book_block(block.size());
    if (!due && held_.empty()) {
      hand_over(block);
      return !stopped_;
    }
    held_.push_back({due.value_or(Clock::now()), std::string(block)});
    held_bytes_ += block.size();
    // Reading further would only book blocks far into the future: wait here for the oldest.
    while (!stopped_ && read_ahead_full()) wait_and_catch_up();
    return !stopped_;
  }

  bool read_ahead_full() const {
    return !held_.empty() &&
           (held_bytes_ >= read_ahead_bytes || held_.back().due - Clock::now() > read_ahead);
  }

  void hand_over(std::string_view block) {
    if (handlers_.on_block && handlers_.on_block(block) == Flow::stop) stop();
  }

  const StreamHandlers& handlers_;
  long status_ = 0;
  std::vector<HeaderList::Field> fields_;  // of the answer being read
  bool delivered_ = false;
  bool stopped_ = false;
  Clock::time_point next_tick_;
  std::deque<HeldBlock> held_;
  std::size_t held_bytes_ = 0;
};

// curl's header callback. It notes the TLS session of the connection each answer's head arrives
// on, redirects' included, so that the lane can look into every session it holds before its
// next transfer; then it hands the line to the reader.
struct HeadArrival {
  CURL* easy;
  LaneConnections& connections;
  AnswerReader& reader;

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& arrival = *static_cast<HeadArrival*>(self);
    arrival.connections.note_session_of(arrival.easy);
    return AnswerReader::on_header(data, size, count, &arrival.reader);
  }
};

// Hands every TLS context curl makes (for servers and for proxies) the client's parsed roots.
// curl would otherwise parse the whole PEM bundle again for every new connection, which costs
// about a third of a second each time with the embedded bundle.
CURLcode use_trusted_roots(CURL*, void* ssl_context, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

CURLcode configure(CURL* easy, const TransferSettings& settings, const Request& request,
                   const std::string& scheme, curl_slist* headers, HeadArrival& arrival) {
  CURLcode status = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (status == CURLE_OK) status = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, request.url().c_str());
  set(CURLOPT_SHARE, settings.share);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_VERBOSE, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, max_redirects);
  // curl strips Authorization when a redirect leaves the first scheme, host and port.
  set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_USERAGENT, build::user_agent.data());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(connect_timeout).count()));
  if (auto limit = request.time_limit()) {
    if (settings.time_limit_cap) limit = std::min(*limit, *settings.time_limit_cap);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  }
  if (auto limit = request.stall_time_limit()) {
    if (settings.time_limit_cap) limit = std::min(*limit, *settings.time_limit_cap);
    // Fewer than one byte a second for that many seconds: curl gives up with a time-out.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(*limit).count();
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<decltype(seconds)>(seconds, 1)));
  }
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 15L);
  set(CURLOPT_TCP_KEEPINTVL, 15L);
  set(CURLOPT_MAXAGE_CONN, 90L);
  // Trust only the client's roots: no bundle file, no certificate folder, for servers and
  // proxies alike; the roots come in through the TLS context.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &use_trusted_roots);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(settings.trusted_roots));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty proxy text makes curl connect directly and ignore the environment.
  ProxySettings proxy = proxy_settings(scheme, settings.environment);
  set(CURLOPT_PROXY, proxy.proxy.c_str());
  set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTPHEADER, headers);
  if (request.method() == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body().size()));
    set(CURLOPT_POSTFIELDS, request.body().data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_HEADERFUNCTION, &HeadArrival::on_header);
  set(CURLOPT_HEADERDATA, &arrival);
  set(CURLOPT_WRITEFUNCTION, &AnswerReader::on_body);
  set(CURLOPT_WRITEDATA, &arrival.reader);
  if (status == CURLE_OK) status = arrival.connections.attach(easy);
  return status;
}

TransportFailure classify(CURLcode result, const AnswerReader& reader) {
  // A body curl could not decode is an answer that is not what the caller reads.
  if (result == CURLE_BAD_CONTENT_ENCODING) return TransportFailure::decoding;
  // Once the caller has the head, anything that goes wrong happens while reading the body.
  if (!reader.head_delivered()) return TransportFailure::network;
  return result == CURLE_OPERATION_TIMEDOUT ? TransportFailure::body_timed_out : TransportFailure::body;
}

// Drives the transfer on its lane (a multi handle used by this transfer alone). It wakes for
// the caller's tick at least every tick interval, even while the server sends nothing (curl's own
// progress callback slows to about once a second on an idle transfer, too slow for pause and
// cancel), and for each held block when it is due.
CURLcode drive(CURLM* multi, CURL* easy, AnswerReader& reader) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    reader.catch_up();
    if (reader.stopped()) break;
    if (running == 0) {
      int queued = 0;
      CURLMsg* message = curl_multi_info_read(multi, &queued);
      result = (message != nullptr && message->msg == CURLMSG_DONE) ? message->data.result : CURLE_RECV_ERROR;
      // What arrived before the end or a failure is still handed over, in its turn.
      reader.release_all();
      break;
    }
    const auto wake = reader.next_wake();
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    if (wait.count() < 1) {
      // curl waits in whole milliseconds, so a wake-up due sooner is slept for exactly, unless
      // bytes are waiting to be read: reading on keeps the held blocks from running dry.
      int ready = 0;
      if (curl_multi_poll(multi, nullptr, 0, 0, &ready) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      if (ready == 0) reader.wait_and_catch_up();
      if (reader.stopped()) break;
      continue;
    }
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  // Removing an unfinished transfer drops its connection.
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

Result<StreamEnd, TransportFailure> run_transfer(const TransferSettings& settings,
                                                 const Request& request,
                                                 const StreamHandlers& handlers) {
  auto target = parse_target(request.url());
  if (!target || (request.method() != "GET" && request.method() != "POST")) {
    return fail(TransportFailure::network);
  }
  auto headers = header_lines(request);
  if (!headers) return fail(TransportFailure::network);
  // The lane outlives the easy handle, which points at the lane's connections.
  LaneLease lane(settings.lanes, target->origin);
  if (lane.get() == nullptr) return fail(TransportFailure::network);
  EasyPtr easy(curl_easy_init());
  if (!easy) return fail(TransportFailure::network);

  AnswerReader reader(handlers);
  HeadArrival arrival{easy.get(), lane.connections(), reader};
  if (configure(easy.get(), settings, request, target->scheme, headers->get(), arrival) != CURLE_OK) {
    return fail(TransportFailure::network);
  }
  CURLcode result = drive(lane.get(), easy.get(), reader);
  if (reader.stopped()) return StreamEnd::stopped;
  if (result != CURLE_OK) return fail(classify(result, reader));
  reader.finish();
  return reader.stopped() ? StreamEnd::stopped : StreamEnd::completed;
}

}  // namespace pellaro::api
