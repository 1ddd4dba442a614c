// One table of faults against every request the launcher makes: the sign-in requests, the
// session check and sign-out, the catalogue, the version check, the game download, the
// file-by-file engine's range requests (the tail, the ZIP64 record, the directory, a group) and
// the launcher update download. Each row scripts one answer of the service and checks what the
// command answers, that the token never reaches another origin, that no job is left behind and
// that the same command works again once the service answers honestly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>

#include "auth/profile.h"
#include "build_config.h"
#include "delta/delta_fixture.h"
#include "platform/clock.h"
#include "platform/disk_image_commands.h"
#include "platform/folder_moves_linux.h"
#include "support/recording_opener.h"
#include "support/update_fixtures.h"
#include "support/error_codes.h"
#include "version/pending_update.h"

namespace pellaro {
// Answers show as text in failure messages.
void PrintTo(const Answer& answer, std::ostream* out) { *out << (answer.ok ? "ok " : "failed ") << answer.json; }
}  // namespace pellaro

namespace pellaro::testing {
namespace {

using namespace std::chrono_literals;

// A request that sets a time limit gets this one when the row's answer stalls, so that it ends
// quickly. Rows whose answers do not stall keep the real limits.
constexpr auto short_time_limit = 2s;

// The exchanges of the launcher with the service.
enum class Exchange {
  link_start,
  link_poll,
  session_check,
  sign_out,
  catalogue,
  version_check,
  game_download,
  tail,          // the archive's last bytes
  zip64_record,  // the ZIP64 end record, when it lies before the tail
  directory,     // the central directory, when it lies before the tail
  group,         // a group of changed files
  update_download,
};

// Where a redirect sends the request: the same service under another name, another port of
// the same host, or plain HTTP.
enum class Elsewhere { none, other_host, other_port, other_scheme };

// What the service sends in place of its honest answer, once, to the row's request.
struct Fault {
  std::string name;
  std::function<Answer(Answer honest)> change;
  Elsewhere redirect = Elsewhere::none;
  bool cancel_while_held = false;  // the job is cancelled while the service holds the request
  bool stalls = false;             // the answer never ends by itself
  bool whole_archive = false;      // a range request is answered 200 with the whole archive
};

// What the command answers.
struct Outcome {
  enum class Kind {
    honest,          // what it answers when nothing goes wrong
    error,           // `error`
    cached_profile,  // the session check goes on with the profile it had
    signed_out,      // null, and the stored session is gone
  };
  Kind kind = Kind::honest;
  AppError error{};
};

struct Row {
  Exchange exchange;
  Fault fault;
  Outcome outcome;
};

Outcome honest() { return {}; }
Outcome cached_profile() { return {Outcome::Kind::cached_profile, {}}; }
Outcome signed_out() { return {Outcome::Kind::signed_out, {}}; }
Outcome error(std::string_view code, std::string message) {
  return {Outcome::Kind::error, make_error(code_named(code), std::move(message))};
}

const std::string nope = R"({"success":false,"message":"Nope."})";
const std::string html_page = "<html><body>Internal Server Error</body></html>";
// More than any answer to a JSON endpoint may hold.
constexpr std::size_t flood_bytes = (16u << 20) + 1;

Answer without_content_range(Answer answer) {
  std::erase_if(answer.headers, [](const auto& field) { return field.first == "Content-Range"; });
  return answer;
}

Fault status(int code) {
  return {"status_" + std::to_string(code), [code](Answer) { return Answer::json(code, nope); }};
}
Fault html_error() {
  return {"html_500", [](Answer) { return Answer::text(500, html_page).header("Content-Type", "text/html"); }};
}
Fault cut_body() {
  return {"cut_body", [](Answer honest) {
            const auto half = honest.body.size() / 2;
            return std::move(honest).cut_after(half);
          }};
}
// The honest head with the first half of the body, which then ends cleanly: a server or proxy
// that sends fewer bytes than it was asked for.
Fault short_body() {
  return {"short_body", [](Answer honest) {
            honest.body.resize(honest.body.size() / 2);
            return honest;
          }};
}
Fault broken_chunks() {
  return {"broken_chunks", [](Answer honest) { return std::move(honest).broken_chunks(); }};
}
Fault stall_before_head(bool cancel = false) {
  return {"stall_before_head", [](Answer honest) { return std::move(honest).stall(); }, Elsewhere::none, cancel, true};
}
Fault stall_in_body(bool cancel = false) {
  return {"stall_in_body", [](Answer honest) {
            const auto half = honest.body.size() / 2;
            return std::move(honest).stall_after(half);
          },
          Elsewhere::none, cancel, true};
}
Fault content_range(std::string name, std::optional<std::string> value) {
  return {std::move(name), [value](Answer honest) {
            Answer changed = without_content_range(std::move(honest));
            if (value) changed.header("Content-Range", *value);
            return changed;
          }};
}
Fault huge_header() {
  return {"huge_header", [](Answer honest) { return std::move(honest).header("X-Filler", std::string(300 << 10, 'a')); }};
}
// A JSON answer that goes on beyond what any answer may hold, and then never ends.
Fault flood() {
  return {"flood", [](Answer) { return Answer::json(200, std::string(flood_bytes + 1, ' ')).stall_after(flood_bytes); }};
}
// The honest bytes and then some.
Fault extra_bytes() {
  return {"extra_bytes", [](Answer honest) {
            honest.body += std::string(4096, 'x');
            return honest;
          }};
}
// The honest directory with the `nth` record's compressed size one byte longer, so that the
// entry's data runs into whatever follows it: the next local header, or the directory itself.
Fault overlapping_record(std::string name, int nth) {
  return {std::move(name), [nth](Answer honest) {
            std::size_t record = honest.body.find("PK\x01\x02");
            for (int i = 0; i < nth; ++i) record = honest.body.find("PK\x01\x02", record + 4);
            std::uint32_t compressed = 0;
            for (int i = 3; i >= 0; --i) compressed = compressed << 8 | static_cast<std::uint8_t>(honest.body[record + 20 + i]);
            std::string longer;
            zip_writer::put32(longer, compressed + 1);
            honest.body.replace(record + 20, 4, longer);
            return honest;
          }};
}
Fault whole_archive() { return {"whole_archive", nullptr, Elsewhere::none, false, false, true}; }
Fault redirect(Elsewhere where) {
  static const char* names[] = {"", "redirect_other_host", "redirect_other_port", "redirect_other_scheme"};
  return {names[static_cast<int>(where)], nullptr, where};
}

const std::string link_path = "/api/link.php";
const std::string games_path = "/api/app/games.php";
const std::string version_path = "/api/apps/pellaro-desktop/version.php";
const std::string installer_path = "/files/PellaroDesktop_2.0.dmg";

const std::string not_allowed_message = "Your session has expired. Please sign in again.";
const std::string rate_limited_message = "Too many downloads. Please try again in a while.";
const std::string network_message = "Can't reach Pellaro. Check your internet connection and try again.";
const std::string bad_response_message = "Pellaro sent an unexpected response. Please try again later.";
const std::string offline_message = "An Internet connection is required. Check your connection and try again.";

Outcome network() { return error("network", network_message); }
Outcome bad_response() { return error("bad_response", bad_response_message); }
Outcome offline() { return error("network", offline_message); }
Outcome session_expired() { return error("session_expired", not_allowed_message); }
Outcome download_failed(int code) {
  return error("download_failed", "The download failed (error " + std::to_string(code) + ").");
}
Outcome update_failed(int code) {
  return error("download_failed", "The update couldn't be downloaded (error " + std::to_string(code) + ").");
}
Outcome interrupted() { return error("download_failed", "The connection was interrupted. Please try again."); }
Outcome cancelled() { return error("cancelled", "Download cancelled."); }

std::vector<Row> rows() {
  const std::vector<Elsewhere> elsewhere = {Elsewhere::other_host, Elsewhere::other_port, Elsewhere::other_scheme};
  std::vector<Row> table;
  auto add = [&](Exchange exchange, Fault fault, Outcome outcome) {
    table.push_back({exchange, std::move(fault), std::move(outcome)});
  };
  auto add_redirects = [&](Exchange exchange) {
    for (auto where : elsewhere) add(exchange, redirect(where), honest());
  };

  // Sign-in: the body decides whatever the status; only link_start looks at 429.
  for (int code : {400, 401, 403, 404, 500, 503})
    add(Exchange::link_start, status(code), error("link_failed", "Nope."));
  add(Exchange::link_start, status(429), error("rate_limited", "Nope."));
  for (int code : {401, 429, 503}) add(Exchange::link_poll, status(code), error("link_failed", "Nope."));
  for (auto exchange : {Exchange::link_start, Exchange::link_poll}) {
    add(exchange, html_error(), bad_response());
    add(exchange, cut_body(), bad_response());
    add(exchange, broken_chunks(), bad_response());
    add(exchange, stall_before_head(), network());
    add(exchange, stall_in_body(), bad_response());
    add(exchange, huge_header(), network());
    add(exchange, flood(), bad_response());
    add_redirects(exchange);
  }

  // The session check ends the session on 401 alone and otherwise goes on as it was.
  add(Exchange::session_check, status(401), signed_out());
  for (int code : {400, 403, 404, 429, 500, 503}) add(Exchange::session_check, status(code), cached_profile());
  for (auto fault : {html_error(), cut_body(), broken_chunks(), stall_before_head(), stall_in_body(), huge_header(),
                     flood()})
    add(Exchange::session_check, fault, cached_profile());
  add_redirects(Exchange::session_check);
  // Sign-out answers null whatever happens.
  for (auto fault : {status(500), stall_before_head(), huge_header()}) add(Exchange::sign_out, fault, honest());
  add_redirects(Exchange::sign_out);

  // The catalogue: 401, 404 and 428 decide by the status; otherwise the body does.
  add(Exchange::catalogue, status(401), session_expired());
  add(Exchange::catalogue, status(404), error("games_unavailable", "The game library isn't available on Pellaro yet."));
  add(Exchange::catalogue, status(428),
      error("legal_acceptance_required", "Accept the updated Terms on 127.0.0.1 to keep using your account."));
  for (int code : {400, 403, 429, 500, 503}) add(Exchange::catalogue, status(code), error("games_failed", "Nope."));
  add(Exchange::catalogue, html_error(), bad_response());
  add(Exchange::catalogue, cut_body(), network());
  add(Exchange::catalogue, broken_chunks(), network());
  add(Exchange::catalogue, stall_before_head(), network());
  add(Exchange::catalogue, stall_in_body(), network());
  add(Exchange::catalogue, huge_header(), network());
  add(Exchange::catalogue, flood(), bad_response());
  add_redirects(Exchange::catalogue);

  // The version check answers every failure alike.
  for (int code : {400, 401, 404, 429, 500, 503}) add(Exchange::version_check, status(code), offline());
  for (auto fault : {html_error(), cut_body(), broken_chunks(), stall_before_head(), stall_in_body(), huge_header(),
                     flood()})
    add(Exchange::version_check, fault, offline());
  add_redirects(Exchange::version_check);

  // The game download.
  for (int code : {400, 404, 416, 500, 503}) add(Exchange::game_download, status(code), download_failed(code));
  for (int code : {401, 403}) add(Exchange::game_download, status(code), session_expired());
  add(Exchange::game_download, status(429), error("rate_limited", rate_limited_message));
  add(Exchange::game_download, cut_body(), bad_response());
  add(Exchange::game_download, broken_chunks(), bad_response());
  add(Exchange::game_download, stall_before_head(true), cancelled());
  add(Exchange::game_download, stall_in_body(true), cancelled());
  add(Exchange::game_download, huge_header(), network());
  add(Exchange::game_download, extra_bytes(), error("corrupted", "The download was damaged. Please try again."));
  add(Exchange::game_download, short_body(), error("corrupted", "The download was damaged. Please try again."));
  add_redirects(Exchange::game_download);

  // The range requests of a file-by-file update. A server that sends the whole archive, or an
  // answer the directory cannot be read from, makes the same call download the archive whole.
  for (auto exchange : {Exchange::tail, Exchange::zip64_record, Exchange::directory, Exchange::group}) {
    for (int code : {400, 404, 416, 500, 503}) add(exchange, status(code), download_failed(code));
    for (int code : {401, 403}) add(exchange, status(code), session_expired());
    add(exchange, status(429), error("rate_limited", rate_limited_message));
    add(exchange, whole_archive(), honest());
    add(exchange, stall_before_head(true), cancelled());
    add(exchange, stall_in_body(true), cancelled());
    add(exchange, huge_header(), network());
    add(exchange, extra_bytes(), honest());
    add(exchange, content_range("no_content_range", std::nullopt), honest());
    add(exchange, content_range("content_range_without_size", "bytes 0-99/*"), honest());
    add(exchange, content_range("content_range_too_small", "bytes 0-99/100"), honest());
    add_redirects(exchange);
  }
  // A connection that breaks off is a network failure; what arrives short but whole is read
  // as it is, and a directory that cannot be read from it sends the install to the archive.
  for (auto exchange : {Exchange::tail, Exchange::zip64_record, Exchange::directory}) {
    add(exchange, cut_body(), network());
    add(exchange, broken_chunks(), network());
    add(exchange, short_body(), honest());
  }
  // A directory whose records overlap cannot be read file by file either.
  add(Exchange::directory, overlapping_record("record_into_the_next_header", 1), honest());
  add(Exchange::directory, overlapping_record("last_record_into_the_directory", 3), honest());
  add(Exchange::group, cut_body(), interrupted());
  add(Exchange::group, broken_chunks(), interrupted());
  add(Exchange::group, short_body(), interrupted());

  // The launcher update download: every status outside 2xx is the same failure.
  for (int code : {400, 401, 403, 404, 416, 429, 500, 503})
    add(Exchange::update_download, status(code), update_failed(code));
  add(Exchange::update_download, cut_body(), bad_response());
  add(Exchange::update_download, broken_chunks(), bad_response());
  add(Exchange::update_download, stall_before_head(), network());
  add(Exchange::update_download, stall_in_body(), network());
  add(Exchange::update_download, huge_header(), network());
  add(Exchange::update_download, extra_bytes(), error("corrupted", "The update download was damaged. Please try again."));
  add_redirects(Exchange::update_download);
  return table;
}

const char* exchange_name(Exchange exchange) {
  switch (exchange) {
    case Exchange::link_start: return "link_start";
    case Exchange::link_poll: return "link_poll";
    case Exchange::session_check: return "session_check";
    case Exchange::sign_out: return "sign_out";
    case Exchange::catalogue: return "catalogue";
    case Exchange::version_check: return "version_check";
    case Exchange::game_download: return "game_download";
    case Exchange::tail: return "tail";
    case Exchange::zip64_record: return "zip64_record";
    case Exchange::directory: return "directory";
    case Exchange::group: return "group";
    case Exchange::update_download: return "update_download";
  }
  return "?";
}

void PrintTo(const Row& row, std::ostream* out) { *out << exchange_name(row.exchange) << " " << row.fault.name; }

bool is_game_exchange(Exchange exchange) {
  return exchange == Exchange::game_download || exchange == Exchange::tail || exchange == Exchange::zip64_record ||
         exchange == Exchange::directory || exchange == Exchange::group;
}
// Whether the request carries the app token when it goes to the service itself.
bool carries_token(Exchange exchange) {
  return exchange == Exchange::session_check || exchange == Exchange::sign_out || exchange == Exchange::catalogue ||
         is_game_exchange(exchange);
}

// The two builds of the game: the first is installed whole; the second, which changes three
// files, is read file by file. Its ZIP64 end record and its directory lie before the last
// 65557 bytes (a long comment pushes them out), so that every kind of range request is made.
std::string first_build() {
  return zip_writer::make_zip({zip_writer::unix_file("run.sh", script, 0755), zip_writer::unix_file("a", "a one"),
                               zip_writer::unix_file("big", noise(300 * 1024), 0644, 0),
                               zip_writer::unix_file("b", "b one")});
}
std::string second_build() {
  return zip_writer::make_zip({zip_writer::unix_file("run.sh", script, 0755), zip_writer::unix_file("a", "a two"),
                               zip_writer::unix_file("big", noise(300 * 1024), 0644, 0),
                               zip_writer::unix_file("b", "b two")},
                              {.zip64_end = true, .comment = std::string(65500, 'c')});
}

std::string range_header(std::uint64_t first, std::uint64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

const Profile cached{7, "old", std::nullopt, std::nullopt, std::nullopt};

class FaultTable : public DeltaTest, public ::testing::WithParamInterface<Row> {
 protected:
  FaultTable() {
    // The update's work folder lies in the temporary folder the environment names.
    if (const char* tmpdir = std::getenv("TMPDIR")) saved_tmpdir = tmpdir;
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    stdfs::create_directories(root / "tmp");
    context.opener = &opener;
    context.clock = &clock;
    context.self = &self;
    context.disk_images = &images;
    context.folder_moves = &moves;
    self.executable_path = "/usr/bin/true";  // not inside an application bundle
  }
  ~FaultTable() override {
    tasks.wait_idle();
    if (saved_tmpdir) ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  void SetUp() override {
    const Row& row = GetParam();
    if (row.fault.stalls) {
      short_client = std::make_unique<api::ServiceClient>(
          service.config(), api::ClientOptions{.time_limit_cap = std::chrono::milliseconds(short_time_limit)});
    }
    if (row.fault.redirect == Elsewhere::other_port) other = std::make_unique<TestService>();
    if (row.fault.redirect == Elsewhere::other_scheme) other = std::make_unique<TestService>(TestService::Scheme::http);
    sign_in_again();
    switch (row.exchange) {
      case Exchange::link_start:
      case Exchange::link_poll:
      case Exchange::session_check:
      case Exchange::sign_out:
        script(link_path, [this](const Recorded& request) { return link_answer(request); },
               [action = action_of(row.exchange)](const Recorded& request) {
                 return nlohmann::json::parse(request.body, nullptr, false).value("action", "") == action;
               });
        break;
      case Exchange::catalogue:
        script(games_path, [](const Recorded&) { return Answer::json(200, R"({"success":true,"games":[)" + game_json() + "]}"); });
        break;
      case Exchange::version_check:
        script(version_path, [](const Recorded&) {
          return Answer::json(200, R"({"latest_version":")" + std::string(build::version) + R"("})");
        });
        break;
      case Exchange::game_download:
        archive = first_build();
        offer(archive, "1.0", false);
        script(std::string(archive_path), [this](const Recorded& request) { return ranged(request, archive); });
        break;
      case Exchange::update_download: {
        archive = std::string(2 << 20, 'i');
        app.pending_update().replace(AvailableUpdate{"2.0", installer_path, sha256_hex(archive), archive.size()});
        script(installer_path, [this](const Recorded& request) { return ranged(request, archive); });
        break;
      }
      default:
        install_first(first_build());
        archive = second_build();
        offer(archive, "2.0", false);
        script(std::string(archive_path), [this](const Recorded& request) { return ranged(request, archive); },
               range_selector(row.exchange));
        break;
    }
  }

  static const char* action_of(Exchange exchange) {
    switch (exchange) {
      case Exchange::link_start: return "create";
      case Exchange::link_poll: return "status";
      case Exchange::session_check: return "session";
      default: return "sign_out";
    }
  }

  static std::string game_json() {
    return R"({"slug":"moon","name":"Moon","tagline":null,"description":null,"cover_url":null,"hero_url":null,)"
           R"("page_url":null,"age_rating":null,"platforms":null,"build":null})";
  }

  Answer link_answer(const Recorded& request) const {
    auto action = nlohmann::json::parse(request.body, nullptr, false).value("action", "");
    if (action == "create")
      return Answer::json(200, R"({"success":true,"user_code":"ABC123","device_token":"dev-1","expires_at":"soon"})");
    if (action == "status") return Answer::json(200, R"({"success":true,"status":"pending"})");
    return Answer::json(200, R"({"success":true,"username":"fresh"})");
  }

  // Picks the one range request of the update that the row is about.
  std::function<bool(const Recorded&)> range_selector(Exchange exchange) const {
    const std::uint64_t zip64_record = archive.rfind(std::string("PK\x06\x06", 4));
    std::uint64_t directory = 0;
    for (const auto& [name, range] : entry_ranges(archive)) directory = std::max(directory, range.second);
    const std::string record_range = range_header(zip64_record, zip64_record + 55);
    const std::string directory_range = range_header(directory, zip64_record - 1);
    switch (exchange) {
      case Exchange::tail: return [](const Recorded& request) { return request.header("Range") == tail_range; };
      case Exchange::zip64_record:
        return [record_range](const Recorded& request) { return request.header("Range") == record_range; };
      case Exchange::directory:
        return [directory_range](const Recorded& request) { return request.header("Range") == directory_range; };
      default:
        return [=](const Recorded& request) {
          auto range = request.header("Range");
          return range && *range != tail_range && *range != record_range && *range != directory_range;
        };
    }
  }

  // Every request to `path` gets its honest answer, except the first one `picks` chooses, which
  // gets the row's fault. The other origins answer honestly.
  void script(const std::string& path, std::function<Answer(const Recorded&)> honest_answer,
              std::function<bool(const Recorded&)> picks = nullptr) {
    const Fault& fault = GetParam().fault;
    auto used = std::make_shared<std::atomic<bool>>(false);
    auto handler = [=, this](const Recorded& request) {
      const bool elsewhere = request.header("Host").value_or("").starts_with("localhost");
      if (elsewhere || (picks && !picks(request)) || used->exchange(true)) return honest_answer(request);
      if (fault.redirect != Elsewhere::none) return Answer::redirect(redirect_target(fault.redirect) + request.target, 307);
      if (fault.whole_archive) return Answer::bytes(200, archive).header("Content-Type", "application/zip");
      return fault.change(honest_answer(request));
    };
    service.on_get(path, handler);
    service.on_post(path, handler);
    if (other) {
      other->on_get(path, honest_answer);
      other->on_post(path, honest_answer);
    }
  }

  std::string redirect_target(Elsewhere where) const {
    return where == Elsewhere::other_host ? service.localhost_url("") : other->origin();
  }

  // The requests that reached another origin than the service's own.
  std::vector<Recorded> requests_elsewhere() const {
    std::vector<Recorded> found;
    for (const auto& request : service.requests())
      if (request.header("Host").value_or("").starts_with("localhost")) found.push_back(request);
    if (other)
      for (const auto& request : other->requests()) found.push_back(request);
    return found;
  }

  void sign_in_again() {
    sign_in("tok-1");
    write(profile_file(), profile_to_pretty_json(cached));
  }

  stdfs::path profile_file() const { return profile_path(*data_dir).value(); }

  std::pair<std::string, std::string> command() const {
    switch (GetParam().exchange) {
      case Exchange::link_start: return {"link_start", "{}"};
      case Exchange::link_poll: return {"link_poll", R"({"deviceToken":"dev-1"})"};
      case Exchange::session_check: return {"session_validate", "{}"};
      case Exchange::sign_out: return {"sign_out", "{}"};
      case Exchange::catalogue: return {"games_list", "{}"};
      case Exchange::version_check: return {"version_check", "{}"};
      case Exchange::update_download: return {"update_install", "{}"};
      default: return {"game_install", R"({"slug":"moon"})"};
    }
  }

  // Runs the row's command; when the row says so, cancels the job once the service holds the
  // request.
  Reply run_command() {
    auto [name, args] = command();
    if (short_client) context.http = short_client.get();
    if (!GetParam().fault.cancel_while_held) return run(name, args);
    auto call = shell.invoke(name, args);
    EXPECT_TRUE(service.wait_for_stalls(1, 20s)) << "the request never reached the service";
    EXPECT_EQ(run("game_cancel", R"({"slug":"moon"})"), (Reply{true, "null"}));
    return shell.wait_answer(call, 30s).value_or(Reply{false, "<no answer>"});
  }

  // What the command answers when every request is answered honestly.
  void expect_honest(const Reply& reply) {
    switch (GetParam().exchange) {
      case Exchange::link_start:
        EXPECT_EQ(reply, (Reply{true, R"({"user_code":"ABC123","device_token":"dev-1","expires_at":"soon",)"
                                      R"("expires_in":1800,"link_url":")" + service.origin() + R"(/link?code=ABC123"})"}));
        break;
      case Exchange::link_poll: EXPECT_EQ(reply, (Reply{true, R"({"status":"pending"})"})); break;
      case Exchange::session_check: {
        Profile fresh_profile = cached;
        fresh_profile.username = "fresh";
        EXPECT_EQ(reply, (Reply{true, serialize_profile(fresh_profile)}));
        break;
      }
      case Exchange::sign_out:
        EXPECT_EQ(reply, (Reply{true, "null"}));
        EXPECT_EQ(stored_token(), std::nullopt);
        break;
      case Exchange::catalogue: EXPECT_EQ(reply, (Reply{true, "[" + game_json() + "]"})); break;
      case Exchange::version_check: EXPECT_EQ(reply, (Reply{true, R"({"status":"allowed"})"})); break;
      case Exchange::update_download:
        // The verified installer is opened for the user, who installs it by hand.
        EXPECT_EQ(reply, (Reply{false, error_json("manual_update", "Drag Pellaro to your Applications folder to finish the update.")}));
        EXPECT_EQ(read(root / "tmp/PellaroDesktopUpdate/PellaroDesktop_v2.0.dmg"), archive);
        break;
      default:
        ASSERT_TRUE(reply.ok) << reply.json;
        EXPECT_EQ(snapshot(game_folder()), fresh(archive, ""));
        break;
    }
  }

  void expect_outcome(const Outcome& outcome, const Reply& reply) {
    switch (outcome.kind) {
      case Outcome::Kind::honest: expect_honest(reply); break;
      case Outcome::Kind::error:
        EXPECT_EQ(reply, (Reply{false, serialize_app_error(outcome.error)}));
        if (outcome.error.code == ErrorCode::session_expired) {
          EXPECT_EQ(stored_token(), std::nullopt);
        }
        break;
      case Outcome::Kind::cached_profile:
        EXPECT_EQ(reply, (Reply{true, serialize_profile(cached)}));
        EXPECT_EQ(read(profile_file()), profile_to_pretty_json(cached));
        break;
      case Outcome::Kind::signed_out:
        EXPECT_EQ(reply, (Reply{true, "null"}));
        EXPECT_EQ(stored_token(), std::nullopt);
        EXPECT_FALSE(stdfs::exists(profile_file()));
        break;
    }
  }

  std::string archive;  // what the game download and the range requests serve
  std::optional<std::string> saved_tmpdir;
  std::unique_ptr<TestService> other;  // another port or scheme, for a redirect there
  std::unique_ptr<api::ServiceClient> short_client;
  RecordingOpener opener;
  platform::SystemClock clock;
  ManualClock self_clock;
  RecordingSelfProcess self{self_clock};
  platform::ToolDiskImages images{platform::linux_disk_image_commands(platform::find_fusermount())};
  platform::LinuxFolderMoves moves;
};

TEST_P(FaultTable, AnswersAsTheServiceAllowsAndRecovers) {
  const Row& row = GetParam();
  const Reply reply = run_command();
  expect_outcome(row.outcome, reply);

  // The token never leaves the service's origin, though it went there.
  if (row.fault.redirect != Elsewhere::none) {
    EXPECT_FALSE(requests_elsewhere().empty()) << "the redirect was not followed";
    for (const auto& request : requests_elsewhere())
      EXPECT_EQ(request.header("Authorization"), std::nullopt) << request.target;
  }
  if (carries_token(row.exchange)) {
    bool sent_to_service = false;
    for (const auto& request : service.requests())
      sent_to_service = sent_to_service || request.header("Authorization") == "Bearer tok-1";
    EXPECT_TRUE(sent_to_service);
  }

  // No job is left behind, and the same command works once the service answers honestly.
  if (is_game_exchange(row.exchange)) {
    EXPECT_EQ(library.find_job("moon"), nullptr);
  }
  service.release_stalls();
  context.http = client.get();
  sign_in_again();
  auto [name, args] = command();
  expect_honest(run(name, args));
  if (is_game_exchange(row.exchange)) {
    EXPECT_EQ(library.find_job("moon"), nullptr);
    EXPECT_FALSE(stdfs::exists(games() / ".moon.download"));
    EXPECT_FALSE(stdfs::exists(patch_folder()));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryRequest, FaultTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(exchange_name(info.param.exchange)) + "_" + info.param.fault.name;
                         });

}  // namespace
}  // namespace pellaro::testing
