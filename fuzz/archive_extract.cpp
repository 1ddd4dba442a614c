// Extraction and listing of an archive file into a folder, as an install does: unsafe names,
// links, folders, modes. Nothing may be placed outside the destination folder, and no link left
// inside it may lead out of it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "games/archive.h"

namespace {

namespace fs = std::filesystem;

// One work folder per process, removed and made again for every input.
const fs::path& work_folder() {
  static const fs::path folder = fs::temp_directory_path() / ("pellaro-fuzz-extract-" + std::to_string(getpid()));
  return folder;
}

bool lies_within(const fs::path& path, const fs::path& folder) {
  const auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& work = work_folder();
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path archive = work / "game.zip";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const fs::path destination = work / "game";
  (void)pellaro::list_archive_files(archive, "game", "1.0");
  (void)pellaro::extract_archive(archive, destination);

  for (const auto& entry : fs::directory_iterator(work))
    PELLARO_FUZZ_CHECK(entry.path() == archive || entry.path() == destination);
  if (!fs::exists(destination)) return 0;
  const fs::path root = fs::canonical(destination);
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    if (!entry.is_symlink()) continue;
    std::error_code error;
    const fs::path target = fs::weakly_canonical(entry.path(), error);
    if (!error) PELLARO_FUZZ_CHECK(target == root || lies_within(target, root));
  }
  return 0;
}
