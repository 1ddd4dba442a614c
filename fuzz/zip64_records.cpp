// The ZIP64 end record, and the locator read at every place it could stand.
#include "fuzz_check.h"
#include "zip/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellaro::zip;
  const Bytes bytes = pellaro::fuzz::bytes_of(data, size);
  if (auto record = read_zip64_end_record(bytes)) PELLARO_FUZZ_CHECK(size >= zip64_end_record_size);
  // The locator is read relative to an end record; try it against every end position.
  for (std::size_t end_at = 0; end_at <= size; ++end_at) (void)read_zip64_locator(bytes, end_at);
  return 0;
}
