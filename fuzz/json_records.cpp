// Every strict record the launcher reads from outside, local files and service answers alike.
// A record that reads must write back to text that reads again to the same value.
#include <nlohmann/json.hpp>

#include "auth/link.h"
#include "auth/profile.h"
#include "core/json.h"
#include "fuzz_check.h"
#include "games/catalogue.h"
#include "games/installed.h"
#include "games/partial.h"
#include "settings/settings.h"
#include "version/version_check.h"

namespace {

using namespace pellaro;

template <class T>
void read_and_write_back(std::string_view text) {
  auto record = json::read<T>(text);
  if (!record) return;
  const std::string written = json::write_compact(*record);
  auto again = json::read<T>(written);
  PELLARO_FUZZ_CHECK(again.ok());
  // Compared as parsed values: maps keyed by slug write in no fixed order.
  PELLARO_FUZZ_CHECK(nlohmann::json::parse(json::write_compact(*again)) == nlohmann::json::parse(written));
}

// The version answer holds a value of any kind, written back as compact text for the interface.
void read_version_answer(std::string_view text) {
  auto answer = json::read<RequiredVersion>(text);
  if (!answer) return;
  const std::string written = answer->latest_version.value.dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  PELLARO_FUZZ_CHECK(json::read<AnyJson>(written).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  read_and_write_back<Settings>(text);
  read_and_write_back<Profile>(text);
  read_and_write_back<InstalledGames>(text);
  read_and_write_back<Manifest>(text);
  read_and_write_back<PartialDownload>(text);
  read_and_write_back<LinkResponse>(text);
  read_and_write_back<GamesResponse>(text);
  read_version_answer(text);
  return 0;
}
