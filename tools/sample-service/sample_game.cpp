// pellaro-sample-game: the program inside the sample service's game archives. Harmless: it says
// where it runs, counts down and ends, so that a launcher can be seen starting a game and
// finding it running (its executable lies inside the game folder) for a while.
//
//   pellaro-sample-game [SECONDS]      runs SECONDS (default 20, at most 600), then exits 0
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long default_seconds = 20;
constexpr long most_seconds = 600;

long seconds_to_run(int argc, char** argv) {
  if (argc < 2) return default_seconds;
  char* end = nullptr;
  const long seconds = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || seconds < 0) return default_seconds;
  return seconds < most_seconds ? seconds : most_seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const char* name = slash ? slash + 1 : argv[0];
  char folder[4096] = "?";
  if (!getcwd(folder, sizeof folder)) std::strcpy(folder, "?");
  const long seconds = seconds_to_run(argc, argv);
  std::printf("%s is running (process %ld, in %s); it ends in %ld seconds.\n", name, static_cast<long>(getpid()),
              folder, seconds);
  for (long left = seconds; left > 0; --left) {
    std::printf("%s: %ld\n", name, left);
    std::fflush(stdout);
    sleep(1);
  }
  std::printf("%s: game over.\n", name);
  return 0;
}
