// The URL parser and the origin rule. Input: a URL, optionally a line feed and a base to resolve
// it against. A parsed URL's text must parse again to the same text, and for web URLs the origin
// rule must agree with the serialised origin.
#include "core/url.h"
#include "fuzz_check.h"

namespace {

using namespace pellaro;

constexpr std::string_view service = "https://pellaro.com";

void check_parsed(const url::Url& parsed) {
  const std::string href = parsed.href();
  auto again = url::parse(href);
  PELLARO_FUZZ_CHECK(again.has_value());
  PELLARO_FUZZ_CHECK(again->href() == href);
  if (parsed.scheme == "http" || parsed.scheme == "https")
    PELLARO_FUZZ_CHECK(url::is_service_origin(parsed, service) == (parsed.origin() == service));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  if (auto whole = url::parse(input)) check_parsed(*whole);
  const auto [reference, base_text] = fuzz::two_texts(input);
  if (auto base = url::parse(base_text)) {
    if (auto joined = url::parse(reference, &*base)) check_parsed(*joined);
  }
  // The origin side of the rule comes from outside too in tests; it must never crash.
  (void)url::is_service_origin(service, input);
  return 0;
}
