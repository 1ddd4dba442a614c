// The launcher's window against the least a WebKitGTK window can be (reference_window), both on
// a private virtual X server (Xvfb), one after the other, with a fresh home folder each start:
//
// - first paint: the time from starting the program to the first screen that shows the page's
//   own drawing. The screen is read every few milliseconds; before the page draws, it holds the
//   root's black, the window's background and, for the launcher, its frame and window buttons
//   (about 40 shades with their smoothed edges); the smoothed edges of the page's text bring a
//   hundred or more at once (the reference's two lines: about 200). The first screen with more
//   than `--colours` (64) distinct colours counts; the figure includes the last poll's delay.
// - idle memory: once the page is drawn and the program was left alone for `--settle` seconds,
//   the proportional set size (PSS, from /proc/PID/smaps_rollup) of the program and every process
//   below it (WebKit's web and network processes), summed; resident size (RSS) beside it. PSS
//   splits each shared page among the processes that map it, so the sum counts every page once.
//
//   window_bench --launcher PATH --reference PATH [--rounds N] [--settle SECONDS] [--colours N]
//                [--shots FOLDER] [--trace]
//
// --shots saves each subject's first painted screen as a PPM image; --trace prints the colour
// count of every screen read. The last lines are the goal rows that bench/run collects.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What this program started and has not ended yet: ended by id when it gives up.
std::vector<pid_t> running;

void end_tree(pid_t root);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "window_bench: %s\n", what.c_str());
  const auto started = running;
  running.clear();
  for (auto it = started.rbegin(); it != started.rend(); ++it) end_tree(*it);
  std::exit(1);
}

struct Options {
  std::string launcher;
  std::string reference;
  int rounds = 3;
  double settle_seconds = 5;
  std::size_t colours = 64;
  std::string shots;
  bool trace = false;
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--launcher") options.launcher = value();
    else if (arg == "--reference") options.reference = value();
    else if (arg == "--rounds") options.rounds = std::max(1, std::stoi(value()));
    else if (arg == "--settle") options.settle_seconds = std::stod(value());
    else if (arg == "--colours") options.colours = std::stoul(value());
    else if (arg == "--shots") options.shots = value();
    else if (arg == "--trace") options.trace = true;
    else die("unknown argument " + arg);
  }
  if (options.launcher.empty() || options.reference.empty()) die("--launcher and --reference are required");
  return options;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const char* output = "/dev/null") {
  std::vector<char*> args, env;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output, O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output, O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) die("cannot start " + argv[0] + ": " + std::strerror(error));
  running.push_back(pid);
  return pid;
}

// ---------------------------------------------------------------------------------------------
// The virtual X server.

class VirtualDisplay {
 public:
  VirtualDisplay() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) die("pipe failed");
    // Xvfb writes the display number it chose to the descriptor named by -displayfd. With
    // -noreset it does not start afresh when its last client leaves (a connection made meanwhile
    // would fail).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* args[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-br",
                          "-noreset", nullptr};
    const int error = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (error != 0) die(std::string("cannot start Xvfb: ") + std::strerror(error));
    running.push_back(pid_);
    std::string number;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipe_fds[0]);
    if (number.empty()) die("Xvfb did not start");
    name_ = ":" + number;
    display_ = XOpenDisplay(name_.c_str());
    if (!display_) die("cannot open " + name_);
    attach_screen_image();
  }
  ~VirtualDisplay() {
    XShmDetach(display_, &segment_);
    XDestroyImage(image_);
    ::shmdt(segment_.shmaddr);
    XCloseDisplay(display_);
    end_tree(pid_);
  }

  const std::string& name() const { return name_; }

  // The screen as 0xRRGGBB pixels, row by row. Read through shared memory: through the socket,
  // a screen of 6 MB costs the server a tenth of a second or more on a busy machine, time in
  // which it draws nothing for the program being measured.
  std::vector<std::uint32_t> screen(int& width, int& height) {
    width = image_->width;
    height = image_->height;
    if (!XShmGetImage(display_, DefaultRootWindow(display_), image_, 0, 0, AllPlanes)) die("cannot read the screen");
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) pixels[std::size_t(y) * width + x] = XGetPixel(image_, x, y) & 0xFFFFFF;
    return pixels;
  }

 private:
  void attach_screen_image() {
    if (!XShmQueryExtension(display_)) die("the X server has no shared-memory images");
    const int screen = DefaultScreen(display_);
    image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                             nullptr, &segment_, DisplayWidth(display_, screen), DisplayHeight(display_, screen));
    if (!image_) die("cannot make a shared-memory image");
    segment_.shmid = ::shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (segment_.shmid < 0) die("shmget failed");
    segment_.shmaddr = image_->data = static_cast<char*>(::shmat(segment_.shmid, nullptr, 0));
    segment_.readOnly = False;
    const bool attached = XShmAttach(display_, &segment_);
    XSync(display_, False);
    ::shmctl(segment_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    if (!attached || segment_.shmaddr == reinterpret_cast<char*>(-1)) die("cannot share the screen image");
  }

  pid_t pid_ = 0;
  std::string name_;
  Display* display_ = nullptr;
  XShmSegmentInfo segment_{};
  XImage* image_ = nullptr;
};

// Up to `enough` + 1: a screen is mostly runs of one colour, so the last colour seen is checked
// first and the short list of the others only when it changes.
std::size_t distinct_colours(const std::vector<std::uint32_t>& pixels, std::size_t enough) {
  std::vector<std::uint32_t> seen;
  std::uint32_t last = ~0u;
  for (std::uint32_t pixel : pixels) {
    if (pixel == last) continue;
    last = pixel;
    if (std::find(seen.begin(), seen.end(), pixel) != seen.end()) continue;
    seen.push_back(pixel);
    if (seen.size() > enough) break;
  }
  return seen.size();
}

void save_ppm(const stdfs::path& path, const std::vector<std::uint32_t>& pixels, int width, int height) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << ' ' << height << "\n255\n";
  for (std::uint32_t pixel : pixels) {
    const char rgb[3] = {char(pixel >> 16), char(pixel >> 8), char(pixel)};
    out.write(rgb, 3);
  }
}

// ---------------------------------------------------------------------------------------------
// Processes and their memory.

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> found;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses; the last ')' ends it.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    found[std::stoi(name)] = parent;
  }
  return found;
}

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  const auto parent_of = parents();
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, parent] : parent_of)
      if (parent == tree[i]) tree.push_back(pid);
  return tree;
}

struct Memory {
  double pss_mb = 0;
  double rss_mb = 0;
  std::vector<std::string> processes;  // "name pss"
};

std::string process_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

Memory memory_of(pid_t root) {
  Memory memory;
  for (pid_t pid : process_tree(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double kb = 0, pss = 0;
    while (rollup >> key) {
      if (key == "Rss:" && rollup >> kb) memory.rss_mb += kb * 1024 / 1e6;
      else if (key == "Pss:" && rollup >> kb) memory.pss_mb += pss = kb * 1024 / 1e6;
      rollup.ignore(1 << 20, '\n');
    }
    char line[96];
    std::snprintf(line, sizeof line, "%s %.1f MB", process_name(pid).c_str(), pss);
    memory.processes.push_back(line);
  }
  return memory;
}

void end_tree(pid_t root) {
  std::erase(running, root);
  const auto tree = process_tree(root);
  for (pid_t pid : tree) ::kill(pid, SIGTERM);
  ::waitpid(root, nullptr, 0);
  // WebKit's processes end with their UI process; whatever is left is ended by its id.
  for (int i = 0; i < 50; ++i) {
    bool alive = false;
    for (pid_t pid : tree) alive = alive || (pid != root && ::kill(pid, 0) == 0);
    if (!alive) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
}

// ---------------------------------------------------------------------------------------------
// One start of a program.

struct Start {
  double first_paint = -1;  // seconds; negative when the page was never drawn
  Memory idle;
};

std::vector<std::string> environment_for(const VirtualDisplay& display, const stdfs::path& home) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
    if (text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY=") || text.starts_with("HOME=") ||
        text.starts_with("XDG_"))
      continue;
    environment.emplace_back(text);
  }
  environment.push_back("DISPLAY=" + display.name());
  environment.push_back("HOME=" + home.string());
  environment.push_back("XDG_DATA_HOME=" + (home / "data").string());
  environment.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  environment.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  environment.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
  return environment;
}

Start start_once(VirtualDisplay& display, const Options& options, const std::string& label,
                 const std::string& program, int round) {
  std::string pattern = (stdfs::temp_directory_path() / "pellaro-window-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) die("mkdtemp failed");
  const stdfs::path home = pattern;
  stdfs::create_directories(home / "runtime");
  stdfs::permissions(home / "runtime", stdfs::perms::owner_all);
  const std::string log = (home / "output.log").string();

  Start start;
  const auto started = Clock::now();
  const pid_t pid = spawn({program}, environment_for(display, home), log.c_str());
  const auto deadline = started + std::chrono::seconds(60);
  int width = 0, height = 0;
  while (Clock::now() < deadline) {
    const auto pixels = display.screen(width, height);
    const std::size_t colours = distinct_colours(pixels, options.colours);
    const double at = std::chrono::duration<double>(Clock::now() - started).count();
    if (options.trace) std::printf("    %s %.3f s: %zu colours\n", label.c_str(), at, colours);
    if (colours > options.colours) {
      start.first_paint = at;
      if (!options.shots.empty()) {
        stdfs::create_directories(options.shots);
        save_ppm(stdfs::path(options.shots) / (label + "-" + std::to_string(round) + ".ppm"), pixels, width, height);
      }
      break;
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      std::ifstream output(log);
      std::ostringstream text;
      text << output.rdbuf();
      die(label + " ended before drawing its page; its output:\n" + text.str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (start.first_paint >= 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(options.settle_seconds));
    start.idle = memory_of(pid);
  }
  end_tree(pid);
  stdfs::remove_all(home);
  return start;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Summary {
  double first_paint = 0;
  double pss_mb = 0;
  double rss_mb = 0;
};

Summary measure(VirtualDisplay& display, const Options& options, const std::string& label, const std::string& program) {
  std::vector<double> paints, pss, rss;
  for (int round = 1; round <= options.rounds; ++round) {
    const Start start = start_once(display, options, label, program, round);
    if (start.first_paint < 0) die(label + " did not draw its page within 60 s");
    paints.push_back(start.first_paint);
    pss.push_back(start.idle.pss_mb);
    rss.push_back(start.idle.rss_mb);
    std::printf("  %-10s round %d: first paint %.3f s, idle PSS %.1f MB, RSS %.1f MB (", label.c_str(), round,
                start.first_paint, start.idle.pss_mb, start.idle.rss_mb);
    for (std::size_t i = 0; i < start.idle.processes.size(); ++i)
      std::printf("%s%s", i ? ", " : "", start.idle.processes[i].c_str());
    std::printf(")\n");
    std::fflush(stdout);
  }
  return {median(paints), median(pss), median(rss)};
}

void goal_row(const std::string& what, const std::string& figure, const std::string& goal, bool met) {
  std::printf("goal\t%s\t%s\t%s\t%s\n", what.c_str(), figure.c_str(), goal.c_str(), met ? "met" : "NOT met");
}

std::string format(const char* pattern, double a, double b = 0, double c = 0) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = read_options(argc, argv);
  VirtualDisplay display;
  std::printf("Virtual display %s; %d starts each, idle measured %.1f s after the first paint\n",
              display.name().c_str(), options.rounds, options.settle_seconds);
  // Alternating would spread a load spike over both; one after the other keeps each warm.
  const Summary reference = measure(display, options, "reference", options.reference);
  const Summary launcher = measure(display, options, "launcher", options.launcher);

  std::printf("Medians: launcher first paint %.3f s, PSS %.1f MB, RSS %.1f MB; reference %.3f s, %.1f MB, %.1f MB\n",
              launcher.first_paint, launcher.pss_mb, launcher.rss_mb, reference.first_paint, reference.pss_mb,
              reference.rss_mb);
  const double above = launcher.pss_mb - reference.pss_mb;
  goal_row("window idle PSS above an empty WebKitGTK window",
           format("%+.1f MB (%.1f against %.1f)", above, launcher.pss_mb, reference.pss_mb), "<= +30 MB", above <= 30);
  goal_row("window idle PSS, all processes", format("%.1f MB (RSS %.1f MB)", launcher.pss_mb, launcher.rss_mb),
           "<= 250 MB", launcher.pss_mb <= 250);
  goal_row("first paint under Xvfb", format("%.2f s (empty window %.2f s)", launcher.first_paint, reference.first_paint),
           "<= 1 s", launcher.first_paint <= 1.0);
  return 0;
}
