#pragma once
// The identifier of a game: key of the catalogue, the job table, the installed records and the
// game's folders, so it must be safe as a single path component.
#include <string_view>

namespace pellaro {

// 1 to 40 bytes, each of "a"–"z", "0"–"9", "_" or "-".
bool is_valid_slug(std::string_view slug);

}  // namespace pellaro
