// The whole directory reading of an archive held in memory: end record, ZIP64 records, central
// directory, the entry count check, and the local header of every entry.
#include "fuzz_check.h"
#include "zip/directory.h"
#include "zip/entry_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellaro::zip;
  MemorySource source(pellaro::fuzz::bytes_of(data, size));
  auto directory = read_directory(source);
  if (!directory) return 0;
  (void)check_entry_count(*directory);
  for (const CentralDirectoryEntry& entry : directory->entries) {
    if (auto at = locate_entry_data(source, entry)) PELLARO_FUZZ_CHECK(*at <= size);
  }
  return 0;
}
