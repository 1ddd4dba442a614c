#pragma once
// The game commands look a game up in the catalogue, which only games_list fills, and only for
// the process it runs in. A new pellaro-invoke starts with an empty catalogue, so there a game
// command answers not_available for any game until games_list has answered the catalogue; a
// games_list that failed fills nothing.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/ipc_call.h"
#include "options.h"

namespace pellaro::invoke {

// Watches the answers of one run, in order.
class CatalogueHint {
 public:
  // `run_as`: the program as it was run and its options, word by word, with the program and the
  // files and folders they name made absolute, which the hint's example repeats so that it works
  // from any folder, on the same data folder and service.
  explicit CatalogueHint(std::vector<std::string> run_as) : run_as_(std::move(run_as)) {}

  // The hint for standard error when `call` answered not_available before a games_list of this
  // run succeeded; nothing otherwise.
  std::optional<std::string> after(const CommandLineCall& call, const Answer& answer);

 private:
  std::vector<std::string> run_as_;
  bool listed_ = false;       // a games_list answered the catalogue
  bool list_failed_ = false;  // a games_list answered an error (and none succeeded)
};

}  // namespace pellaro::invoke
