/*
 * Decides, after each answer of a pellaro-invoke run, whether to print a hint that the catalogue
 * is still empty. It remembers whether any games_list succeeded and whether the latest one failed.
 * It recognises a not_available error by the code in its JSON. The example command line it builds
 * quotes each word for a POSIX shell.
 */
#include "catalogue_hint.h"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace pellaro::invoke {

namespace {

// Only an error answer counts, and only when its JSON is an object with that code; parse is called
// without throwing, so malformed JSON is discarded and gives false.
bool answered_not_available(const Answer& answer) {
  if (answer.ok) return false;
  const auto error = nlohmann::json::parse(answer.json, nullptr, false);
  return error.is_object() && error.value("code", "") == error_code_text(ErrorCode::not_available);
}

// A word of a command line as a POSIX shell reads it back: as it is when the shell takes it
// literally, quoted otherwise.
std::string shell_word(const std::string& text) {
  const bool literal = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:,@%+").find(c) != std::string_view::npos;
  });
  // An empty word is always quoted, since '' is the only way it survives the shell; a.b stays as
  // it is, a b becomes 'a b'.
  if (literal) return text;
  std::string quoted = "'";
  // Each quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::optional<std::string> CatalogueHint::after(const CommandLineCall& call, const Answer& answer) {
  if (call.name == "games_list") {
    // listed_ stays true once any games_list succeeds, while list_failed_ follows only the latest
    // games_list.
    listed_ = listed_ || answer.ok;
    list_failed_ = !answer.ok;
  }
  if (listed_ || !answered_not_available(answer)) return std::nullopt;
  std::string example;
  for (const std::string& word : run_as_) example += shell_word(word) + " ";
  example += "games_list " + call.name;
  // Arguments left at the default {} are not repeated in the example.
  if (call.args_json != "{}") example += " " + shell_word(call.args_json);
  const std::string next = list_failed_
                               ? "the games_list above failed; once its error is mended, run: "
                               : "list the games first, as the window does: ";
  return "pellaro-invoke: " + call.name +
         " looks the game up in the catalogue, which is empty until games_list succeeds in the same"
         " pellaro-invoke; " + next + example;
}

}  // namespace pellaro::invoke
