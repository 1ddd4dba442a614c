#pragma once
// The game commands look a game up in the catalogue, which only games_list fills, and only for
// the process it runs in. A new pellaro-invoke starts with an empty catalogue, so there a game
// command answers not_available for any game until games_list has run.
#include <optional>
#include <string>

#include "lib/ipc_call.h"
#include "options.h"

namespace pellaro::invoke {

// Watches the answers of one run, in order.
class CatalogueHint {
 public:
  // The hint for standard error when `call` answered not_available before any games_list of
  // this run; nothing otherwise.
  std::optional<std::string> after(const CommandLineCall& call, const Answer& answer);

 private:
  bool listed_ = false;
};

}  // namespace pellaro::invoke
