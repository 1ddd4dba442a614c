/*
 * Parses pellaro-invoke's command line in one pass, in which options may appear anywhere and each
 * bare word starts a new command. A word starting with { gives the arguments of the command just
 * before it. Besides filling Options, it records each option and its value in option_words, with
 * path and program values made absolute, so the catalogue hint can repeat them from another
 * folder. After the pass it checks the keychain kind and normalises --origin. It also requires at
 * least one command unless help was asked for.
 */
#include "options.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/url.h"

namespace pellaro::invoke {

const char* const usage_text =
    "usage: pellaro-invoke [--data-dir DIR] [--origin URL] [--cafile PEM]\n"
    "                      [--keychain memory|system] [--opener PROGRAM] [--exe PATH] [--events]\n"
    "                      COMMAND [ARGS_JSON] [COMMAND [ARGS_JSON]]...\n"
    "\n"
    "Runs launcher commands one after another in one process and prints one line per command:\n"
    "\"ok \" and the answer as compact JSON, or \"error \" and the error value as JSON.\n"
    "Exits with status 1 when any command answered an error, or when a running launcher uses\n"
    "the data folder (close it first, or choose another folder with --data-dir).\n"
    "An argument that starts with \"{\" is the JSON arguments of the command before it\n"
    "(default {}).\n"
    "\n"
    "  --data-dir DIR     use DIR as the application-data folder (default: the launcher's own,\n"
    "                     $XDG_DATA_HOME/IDENTIFIER or ~/.local/share/IDENTIFIER)\n"
    "  --origin URL       talk to this service origin instead of the built-in one\n"
    "  --cafile PEM       also trust the roots in this PEM file\n"
    "  --keychain KIND    system (default: the desktop's keyring, as the launcher uses) or\n"
    "                     memory (the token lasts for this run only)\n"
    "  --opener PROGRAM   program that opens URLs and folders (default: xdg-open)\n"
    "  --exe PATH         update_install looks for the application bundle from PATH instead of\n"
    "                     this tool's own executable\n"
    "  --events           print each event as \"event NAME PAYLOAD\" on stderr\n"
    "\n"
    "update_install needs the update that a version_check found in the same run:\n"
    "  pellaro-invoke --events version_check update_install\n"
    "Where the launcher would restart, the tool prints \"event restart PATH\" (the new\n"
    "executable) on stderr and exits with status 0.\n";

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool names_a_path(std::string_view option) {
  return option == "--data-dir" || option == "--cafile" || option == "--exe";
}

// The value of an option as it names the same file from any folder.
std::string value_from_any_folder(std::string_view option, const std::string& value) {
  // Values of --data-dir, --cafile and --exe become absolute paths; --opener keeps a bare program
  // name for PATH, and other values such as --origin are kept as given.
  if (names_a_path(option)) return absolute_path(value);
  if (option == "--opener") return program_from_any_folder(value);
  return value;
}

}  // namespace

Result<Options, std::string> parse_options(const std::vector<std::string>& arguments) {
  Options options;
  // Compared with the number of calls: equal means the last command already has arguments. After
  // `a {} b`, given_args is 1 and there are 2 calls, so a following {...} goes to b.
  std::size_t given_args = 0;  // number of the last command that got its arguments (1-based)
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      options.help = true;
      continue;
    }
    if (argument == "--events") {
      options.events = true;
      options.option_words.push_back(argument);
      continue;
    }
    // Any other word starting with - is taken as a valued option, so a lone - or a misspelt flag
    // fails as an unknown option.
    if (starts_with(argument, "-")) {
      // Valued options, as "--name VALUE" or "--name=VALUE".
      std::string name = argument;
      std::optional<std::string> value;
      if (auto equals = argument.find('='); equals != std::string::npos) {
        name = argument.substr(0, equals);
        value = argument.substr(equals + 1);
      }
      // Options with a default fill a plain string, the others an optional; exactly one of the two
      // pointers is set past the else-chain.
      std::string* target = nullptr;
      std::optional<std::string>* optional_target = nullptr;
      if (name == "--data-dir") optional_target = &options.data_dir;
      else if (name == "--origin") optional_target = &options.origin;
      else if (name == "--cafile") optional_target = &options.cafile;
      else if (name == "--keychain") target = &options.keychain;
      else if (name == "--opener") target = &options.opener;
      else if (name == "--exe") optional_target = &options.exe;
      else return fail("unknown option " + name);
      if (!value) {
        // The separate form takes the next argument whatever it is, even one starting with - or {.
        if (i + 1 == arguments.size()) return fail(name + " needs a value");
        value = arguments[++i];
      }
      // Both --name= and an empty following argument are rejected here.
      if (value->empty()) return fail(name + " needs a non-empty value");
      options.option_words.push_back(name);
      // option_words get the absolute form while Options keeps the value exactly as given.
      options.option_words.push_back(value_from_any_folder(name, *value));
      // A repeated option overwrites the earlier value, so the last one wins.
      if (target) *target = *value;
      else *optional_target = *value;
      continue;
    }
    if (starts_with(argument, "{")) {
      if (options.calls.empty()) return fail("arguments " + argument + " follow no command");
      if (given_args == options.calls.size())
        return fail("command " + options.calls.back().name + " has more than one set of arguments");
      options.calls.back().args_json = argument;
      given_args = options.calls.size();
      continue;
    }
    // Every other word becomes a command with default arguments; whether the name exists is left
    // to the dispatcher.
    options.calls.push_back(CommandLineCall{argument, "{}"});
  }
  // Checked after the loop so that only the last --keychain given is judged.
  if (options.keychain != "memory" && options.keychain != "system")
    return fail("--keychain must be memory or system, not " + options.keychain);
  if (options.origin) {
    auto origin = normalise_origin(*options.origin);
    if (!origin) return fail(origin.error());
    options.origin = *origin;
  }
  // --help alone is accepted with no command; main prints the usage and exits before any command
  // runs.
  if (options.calls.empty() && !options.help) return fail("no command given");
  return options;
}

Result<std::string, std::string> normalise_origin(const std::string& text) {
  auto parsed = url::parse(text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
      parsed->host->empty())
    return fail("--origin must be an http or https origin, not " + text);
  // Anything beyond a bare origin is refused rather than silently dropped.
  if (parsed->path != "/" || parsed->has_query || parsed->has_fragment ||
      !parsed->username.empty() || !parsed->password.empty())
    return fail("--origin must be an origin without path, query or user, not " + text);
  return parsed->origin();
}

std::string absolute_path(const std::string& path) {
  std::error_code failed;
  auto absolute = std::filesystem::absolute(path, failed);
  // A failure leaves the path as given instead of failing the parse.
  return failed ? path : absolute.string();
}

std::string program_from_any_folder(const std::string& program) {
  // A bare name is looked up on PATH, which reads the same from any folder.
  return program.find('/') == std::string::npos ? program : absolute_path(program);
}

}  // namespace pellaro::invoke
