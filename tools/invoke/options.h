#pragma once
// Command line of pellaro-invoke.
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace pellaro::invoke {

struct CommandLineCall {
  std::string name;
  std::string args_json = "{}";
};

struct Options {
  std::optional<std::string> data_dir;   // the application-data folder itself
  std::optional<std::string> origin;     // replaces the built-in service origin
  std::optional<std::string> cafile;     // a PEM file of roots trusted besides the built-in ones
  std::string keychain = "system";       // "system" or "memory"
  std::string opener = "xdg-open";       // program that opens URLs and folders
  std::optional<std::string> exe;        // where the update's bundle search starts
  bool events = false;                   // print events on stderr
  bool help = false;
  // The options word by word, "--name" and its value apart, with the values that name files or
  // programs made absolute: repeated in another folder, they name the same ones.
  std::vector<std::string> option_words;
  std::vector<CommandLineCall> calls;
};

// Fails with a one-line complaint about the usage.
Result<Options, std::string> parse_options(const std::vector<std::string>& arguments);

// Checks an origin given on the command line and returns it in its serialised form
// ("scheme://host[:port]"): http or https, nothing after the host but an optional "/".
Result<std::string, std::string> normalise_origin(const std::string& text);

// `path` joined to the current folder when it is relative; as it is when that fails.
std::string absolute_path(const std::string& path);
// A program to run: a name without "/" as it is (PATH finds it from any folder), a path made
// absolute.
std::string program_from_any_folder(const std::string& program);

extern const char* const usage_text;

}  // namespace pellaro::invoke
