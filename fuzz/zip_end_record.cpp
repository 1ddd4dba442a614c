// The search for the end record in an archive's last bytes, the end record itself and the
// ZIP64 locator that stands before it, searched the way the directory reader searches a tail.
#include "fuzz_check.h"
#include "zip/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellaro::zip;
  const Bytes bytes = pellaro::fuzz::bytes_of(data, size);
  const std::size_t start = size >= end_record_size ? size - end_record_size : 0;
  auto at = find_end_of_central_directory(bytes, start, 0);
  if (!at) return 0;
  PELLARO_FUZZ_CHECK(*at <= start && *at + 4 <= size);
  PELLARO_FUZZ_CHECK(read_u32(bytes, *at) == end_record_signature);
  // The highest one: none stands between it and the start of the search.
  for (std::size_t later = *at + 1; later <= start; ++later)
    PELLARO_FUZZ_CHECK(read_u32(bytes, later) != end_record_signature);
  if (auto record = read_end_record(bytes, *at); record && record->needs_zip64())
    (void)read_zip64_locator(bytes, *at);
  return 0;
}
