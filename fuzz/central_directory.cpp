// The central directory's records and what is read from each entry. Input: 8 bytes of the
// directory's archive offset, then the directory.
#include <cstring>

#include "fuzz_check.h"
#include "zip/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellaro::zip;
  std::uint64_t offset = 0;
  if (size >= sizeof offset) {
    std::memcpy(&offset, data, sizeof offset);
    data += sizeof offset;
    size -= sizeof offset;
  }
  auto entries = parse_central_directory(pellaro::fuzz::bytes_of(data, size), offset);
  if (!entries) return 0;
  PELLARO_FUZZ_CHECK(entries->size() <= size / central_record_size);
  for (const CentralDirectoryEntry& entry : *entries) {
    (void)entry_mode(entry);
    (void)is_symlink(entry);
    (void)is_folder(entry);
    (void)is_encrypted(entry);
  }
  return 0;
}
