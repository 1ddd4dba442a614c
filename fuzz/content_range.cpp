// The archive size read from a Content-Range value. Whatever the value, a size comes back only
// when the text after the last "/" (less one leading "+") is a decimal number that fits in 64
// bits, and it is that number.
#include <charconv>
#include <string>

#include "delta/remote_directory.h"
#include "fuzz_check.h"

namespace {

bool is_header_text(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
}

// The same reading done another way: the standard library's number parser on the last part.
std::optional<std::uint64_t> expected_total(std::string_view value) {
  for (char c : value)
    if (!is_header_text(c)) return std::nullopt;
  if (auto slash = value.rfind('/'); slash != std::string_view::npos) value.remove_prefix(slash + 1);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  std::uint64_t total = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), total);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(pellaro::fuzz::text_of(data, size));
  PELLARO_FUZZ_CHECK(pellaro::content_range_total(value) == expected_total(value));
  PELLARO_FUZZ_CHECK(!pellaro::content_range_total(std::nullopt));
  return 0;
}
