// Reading every entry's data of an archive held in memory: local headers, stored and deflated
// data, sizes and CRC-32s. A reader that says it is done must have given exactly the size the
// directory declares.
#include <array>

#include "fuzz_check.h"
#include "zip/directory.h"
#include "zip/entry_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellaro::zip;
  MemorySource source(pellaro::fuzz::bytes_of(data, size));
  auto directory = read_directory(source);
  if (!directory) return 0;
  EntryReader reader(source);
  std::array<std::uint8_t, 4096> buffer;
  for (const CentralDirectoryEntry& entry : directory->entries) {
    if (!reader.open(entry)) continue;
    std::uint64_t produced = 0;
    while (true) {
      auto got = reader.read(buffer);
      if (!got) break;
      if (*got == 0) {
        PELLARO_FUZZ_CHECK(produced == entry.uncompressed_size);
        break;
      }
      produced += *got;
      PELLARO_FUZZ_CHECK(produced <= entry.uncompressed_size);
    }
  }
  return 0;
}
