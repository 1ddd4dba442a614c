// The real launcher window, driven from outside: each test starts its own X server (Xvfb) and
// WebKitWebDriver, which starts pellaro-smoke-host (the launcher plus the test-only command
// `smoke_emit`) with --automation. Scripts run in the page through the WebDriver protocol; the
// window is seen and moved through the X server (xwd, xdotool), as a user would.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "smoke_support.h"

namespace pellaro::smoke {
namespace {

struct Pixel {
  int red, green, blue;
  bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Pixel& p) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", p.red, p.green, p.blue);
  return out << text;
}

// A screenshot of the whole X screen in xwd's format (true colour, as Xvfb makes it).
class Screenshot {
 public:
  explicit Screenshot(std::string data) : data_(std::move(data)) {
    if (data_.size() < 100) return;
    auto field = [&](int i) {
      const auto* b = reinterpret_cast<const unsigned char*>(data_.data()) + 4 * i;
      return (std::uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    };
    header_ = field(0);
    width_ = field(4);
    height_ = field(5);
    lsb_first_ = field(7) == 0;
    bytes_per_pixel_ = field(11) / 8;
    bytes_per_line_ = field(12);
    masks_[0] = field(14), masks_[1] = field(15), masks_[2] = field(16);
    pixels_ = header_ + field(19) * 12;
  }
  bool valid() const {
    return width_ > 0 && bytes_per_pixel_ >= 3 && pixels_ + std::size_t(height_) * bytes_per_line_ <= data_.size();
  }
  Pixel at(int x, int y) const {
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data()) + pixels_ +
                    std::size_t(y) * bytes_per_line_ + std::size_t(x) * bytes_per_pixel_;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < bytes_per_pixel_; ++i)
      value |= std::uint32_t(p[lsb_first_ ? i : bytes_per_pixel_ - 1 - i]) << (8 * i);
    auto channel = [&](std::uint32_t mask) {
      int shift = 0;
      while (mask && !((mask >> shift) & 1)) ++shift;
      return int((value & mask) >> shift);
    };
    return {channel(masks_[0]), channel(masks_[1]), channel(masks_[2])};
  }

 private:
  std::string data_;
  std::size_t header_ = 0, pixels_ = 0;
  unsigned width_ = 0, height_ = 0, bytes_per_pixel_ = 0, bytes_per_line_ = 0;
  bool lsb_first_ = true;
  std::uint32_t masks_[3]{};
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The launcher as the window manager and the X server see it.
class LauncherSmoke : public SmokeTest {
 protected:
  std::optional<Rect> window_rect() {
    const std::string ids = x({"xdotool", "search", "--onlyvisible", "--name", "^Pellaro$"});
    std::istringstream lines(ids);
    std::string id;
    std::optional<Rect> best;
    while (std::getline(lines, id)) {
      std::istringstream shell(x({"xdotool", "getwindowgeometry", "--shell", id}));
      Rect rect;
      for (std::string line; std::getline(shell, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const int value = std::stoi(line.substr(eq + 1));
        if (key == "X") rect.x = value;
        if (key == "Y") rect.y = value;
        if (key == "WIDTH") rect.width = value;
        if (key == "HEIGHT") rect.height = value;
      }
      if (!best || rect.width > best->width) best = rect;
    }
    return best;
  }

  Screenshot screenshot() { return Screenshot(x({"xwd", "-root", "-silent"})); }
};

TEST_F(LauncherSmoke, PageBootsFromTheEmbeddedInterfaceAtItsSize) {
  start_session();
  const json page = run_async(R"(arguments[0]({
      href: location.href, title: document.title, lang: document.documentElement.lang,
      width: window.innerWidth, height: window.innerHeight,
      styled: getComputedStyle(document.body).backgroundColor}))");
  EXPECT_EQ(page["href"], "pellaro://localhost/index.html");
  EXPECT_EQ(page["title"], "Pellaro");
  EXPECT_EQ(page["lang"], "en");
  EXPECT_EQ(page["width"], 1280);
  EXPECT_EQ(page["height"], 800);
  EXPECT_NE(page["styled"], "rgba(0, 0, 0, 0)") << "the stylesheet applies";
}

TEST_F(LauncherSmoke, InvokeRoundTrips) {
  start_session();
  const json success = invoke("app_info");
  EXPECT_EQ(success["ok"], true) << success.dump();
  EXPECT_EQ(success["value"]["platform"], "macos") << success.dump();
  // The page receives the members in the order the command wrote them.
  const json keys = run_async(R"(const done = arguments[0];
      window.pellaro.invoke('app_info').then((value) => done(Object.keys(value)), (error) => done({error}));)");
  EXPECT_EQ(keys, json::array({"platform", "version", "website"}));

  const struct {
    const char* command;
    json args;
    json error;
  } refusals[] = {
      {"open_website", {{"path", "//evil.example"}}, {{"code", "invalid"}, {"message", "Invalid link."}}},
      {"no_such_command", json::object(), "Command no_such_command not found"},
      {"App_Info", json::object(), "Command App_Info not found"},
      {"open_website", json::object(), "command open_website missing required key path"},
      {"shell:open", {{"url", "https://example.com"}}, "built-in command shell:open is not allowed"},
  };
  for (const auto& refusal : refusals) {
    const json outcome = invoke(refusal.command, refusal.args);
    EXPECT_EQ(outcome, json({{"ok", false}, {"error", refusal.error}})) << refusal.command;
  }
}

TEST_F(LauncherSmoke, EventSentFromAWorkerReachesEveryListener) {
  start_session();
  const json outcome = run_async(R"(const done = arguments[0];
    const seen = {first: [], second: []};
    const answers = [];
    const finish = () => { if (answers.length === 2 && seen.second.length === 2) done({seen, answers}); };
    (async () => {
      const stopFirst = await window.pellaro.listen('game-progress', (p) => seen.first.push(p));
      await window.pellaro.listen('game-progress', (p) => { seen.second.push(p); finish(); });
      answers.push(await window.pellaro.invoke('smoke_emit',
          {event: 'game-progress', payload: '{"slug":"a","downloaded":1}'}));
      await stopFirst();
      answers.push(await window.pellaro.invoke('smoke_emit',
          {event: 'game-progress', payload: '{"slug":"b","downloaded":2}'}));
      finish();
    })().catch((error) => done({error: String(error)}));)");
  EXPECT_EQ(outcome["answers"], json::parse(R"([{"main_thread":false},{"main_thread":false}])")) << outcome.dump();
  EXPECT_EQ(outcome["seen"]["second"], json::parse(R"([{"slug":"a","downloaded":1},{"slug":"b","downloaded":2}])"));
  EXPECT_EQ(outcome["seen"]["first"], json::parse(R"([{"slug":"a","downloaded":1}])")) << "unlistened";
}

TEST_F(LauncherSmoke, EventsWaitForTheirFirstListener) {
  start_session();
  // An event nobody in the page listens to yet: the interface's version gate listens to
  // "update-progress" from the start, so that one would reach the gate instead.
  const json outcome = run_async(R"(const done = arguments[0];
    (async () => {
      await window.pellaro.invoke('smoke_emit', {event: 'game-progress', payload: '{"slug":"queued"}'});
      await window.pellaro.listen('game-progress', (p) => done(p));
    })().catch((error) => done({error: String(error)}));)");
  EXPECT_EQ(outcome, json::parse(R"({"slug":"queued"})"));
}

TEST_F(LauncherSmoke, PolicyBlocksFetchesAndLetsHttpsImagesThrough) {
  // A server the page would reach if the policy let it: it must see no request.
  httplib::Server server;
  std::atomic<int> requests{0};
  server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    response.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  start_session();
  const json outcome = run_async(R"(const [port, done] = arguments;
    const violations = [];
    document.addEventListener('securitypolicyviolation',
        (e) => violations.push({directive: e.effectiveDirective, uri: e.blockedURI}));
    const image = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('failed');
      img.src = src;
    });
    (async () => {
      const fetched = await fetch('http://127.0.0.1:' + port + '/').then(() => 'fetched', () => 'blocked');
      const https = await image('https://127.0.0.1:1/cover.png');
      const plain = await image('http://127.0.0.1:' + port + '/cover.png');
      await new Promise((r) => setTimeout(r, 0));
      done({fetched, https, plain, violations});
    })();)",
                                 json::array({port}));
  server.stop();
  serving.join();
  EXPECT_EQ(outcome["fetched"], "blocked") << outcome.dump();
  const json& violations = outcome["violations"];
  auto violated = [&](const std::string& directive, const std::string& uri_part) {
    for (const json& v : violations)
      if (v["directive"] == directive && v["uri"].get<std::string>().find(uri_part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(violated("connect-src", "http://127.0.0.1")) << violations.dump();
  // The https image is not refused by the policy: it fails only because nothing listens on
  // that port (no network here). The plain-http one from a numeric address is refused, which
  // shows that images are checked at all.
  EXPECT_FALSE(violated("img-src", "https://")) << violations.dump();
  EXPECT_TRUE(violated("img-src", "http://127.0.0.1")) << violations.dump();
  // Neither the fetch nor the plain-http image got through to the server.
  EXPECT_EQ(requests.load(), 0);
}

TEST_F(LauncherSmoke, DragStripMovesTheWindow) {
  start_session();
  // Pressed while the splash gives way to the next screen, the press can flush that change: the
  // strip pressed leaves the document before its mousedown, so the bridge's listener never hears
  // of it. A person presses a screen they can see, so the press waits for the splash to go.
  ASSERT_TRUE(wait_until([&] { return run_async("arguments[0](!document.querySelector('.splash'))") == true; }))
      << "the splash stayed";
  const std::optional<Rect> before = window_rect();
  ASSERT_TRUE(before) << "no window named Pellaro";
  // Press inside the title strip (top 14 px of the page), away from the window buttons.
  const int press_x = before->x + before->width / 2;
  const int press_y = before->y + 6;
  x({"xdotool", "mousemove", std::to_string(press_x), std::to_string(press_y)});
  x({"xdotool", "mousedown", "1"});
  std::optional<Rect> after;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The page asks for the drag after its own mousedown; keep moving until the window follows.
  for (int step = 1; std::chrono::steady_clock::now() < deadline; ++step) {
    x({"xdotool", "mousemove", std::to_string(press_x + 100 + step % 2), std::to_string(press_y + 60)});
    after = window_rect();
    if (after && after->x != before->x) break;
    std::this_thread::sleep_for(100ms);
  }
  x({"xdotool", "mouseup", "1"});
  ASSERT_TRUE(after);
  EXPECT_NEAR(after->x - before->x, 100, 2);
  EXPECT_NEAR(after->y - before->y, 60, 2);
}

// Two launchers on one data folder: the second start hands over to the first, whose window
// comes back into view, and ends.
TEST_F(LauncherSmoke, ASecondStartBringsTheRunningWindowForwardAndEnds) {
  start_session();
  std::istringstream ids(x({"xdotool", "search", "--onlyvisible", "--name", "^Pellaro$"}));
  std::string id;
  ASSERT_TRUE(std::getline(ids, id)) << "no window named Pellaro";
  x({"xdotool", "windowunmap", "--sync", id});
  ASSERT_FALSE(window_rect()) << "the window is still in view";

  std::vector<std::string> argv{(build_tests_dir() / "pellaro-smoke-host").string()};
  std::vector<std::string> env_text = environment_with({"DISPLAY=" + display_, "XDG_DATA_HOME=" + data_dir_.string(),
                                                        "ASAN_OPTIONS=detect_leaks=0", "GDK_BACKEND=x11"});
  auto args = pointers(argv);
  auto env = pointers(env_text);
  pid_t second = -1;
  ASSERT_EQ(posix_spawn(&second, args[0], nullptr, nullptr, args.data(), env.data()), 0);
  int status = -1;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(wait_until([&] { return window_rect().has_value(); })) << "the first window did not come back";
}

TEST_F(LauncherSmoke, BeforeThePagePaintsTheWindowIsItsBackgroundColour) {
  const fs::path release = data_dir_ / "release-page";
  // The scheme holds every answer until `release` exists: no document, nothing painted.
  auto session = std::async(std::launch::async, [&] { return new_session({"--hold-page-until", release.string()}); });
  std::optional<Rect> rect;
  const auto deadline = std::chrono::steady_clock::now() + start_timeout;
  while (std::chrono::steady_clock::now() < deadline && !(rect = window_rect()))
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(rect) << "the window did not appear";
  std::this_thread::sleep_for(500ms);  // let the window map and draw; the page is still held
  const Screenshot shot = screenshot();
  std::ofstream(release).put('\n');
  const json answer = session.get();
  ASSERT_TRUE(shot.valid());
  const Pixel background{0x14, 0x15, 0x18};
  // The centre, the top edge beside the window buttons (no title bar), the bottom right corner.
  const std::pair<int, int> points[] = {{rect->width / 2, rect->height / 2},
                                        {rect->width / 2, 8},
                                        {rect->width - 8, rect->height - 8},
                                        {rect->width / 4, 8}};
  for (auto [dx, dy] : points) EXPECT_EQ(shot.at(rect->x + dx, rect->y + dy), background) << dx << "," << dy;
  EXPECT_FALSE(session_.empty()) << answer.dump();
}

}  // namespace
}  // namespace pellaro::smoke
