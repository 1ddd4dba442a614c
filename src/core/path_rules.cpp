/*
 * Checks slash-separated relative paths and turns them into name lists that cannot climb above
 * their starting point, then joins names back as text or under a filesystem root. raw_components
 * feeds both split_relative, which refuses "..", and resolve_within, which lets ".." cancel the
 * previous name. plain_relative_names and join_under build on split_relative, while is_plain_place
 * judges the text exactly as given.
 */
#include "core/path_rules.h"

namespace pellaro::path_rules {
namespace {

// Splits on "/", dropping empty and "." components; the caller judges the rest.
std::vector<std::string_view> raw_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The <= gives a trailing slash or an empty path one last empty part, which the filter drops:
  // "a/" gives {"a"}, "" gives {}.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

bool acceptable_relative(std::string_view path) {
  // Absolute paths and NUL bytes are refused; the empty path passes.
  return (path.empty() || path.front() != '/') && path.find('\0') == std::string_view::npos;
}

}  // namespace

bool is_normal_component(std::string_view component) {
  return !component.empty() && component != "." && component != ".." &&
         component.find('/') == std::string_view::npos &&
         component.find('\0') == std::string_view::npos;
}

std::optional<std::vector<std::string>> split_relative(std::string_view path) {
  if (!acceptable_relative(path)) return std::nullopt;
  std::vector<std::string> names;
  for (auto part : raw_components(path)) {
    if (!is_normal_component(part)) return std::nullopt;
    names.emplace_back(part);
  }
  return names;
}

std::optional<std::vector<std::string>> plain_relative_names(std::string_view path) {
  // A leading "." is refused here although split_relative would drop it: "./a" fails, "a/./b"
  // passes.
  if (path.substr(0, path.find('/')) == ".") return std::nullopt;
  auto names = split_relative(path);
  if (!names || names->empty()) return std::nullopt;
  return names;
}

bool is_plain_place(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // With no slash left, substr clamps to the rest, so the last component is checked too; "a//b"
    // and "a/" fail.
    if (!is_normal_component(path.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::vector<std::string>> resolve_within(std::string_view path) {
  if (!acceptable_relative(path)) return std::nullopt;
  std::vector<std::string> names;
  for (auto part : raw_components(path)) {
    if (part == "..") {
      // A ".." with nothing to undo would leave the root: "a/../../b" fails, "a/.." gives {}.
      if (names.empty()) return std::nullopt;
      names.pop_back();
    } else {
      names.emplace_back(part);
    }
  }
  return names;
}

std::string join_names(std::span<const std::string> names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += '/';
    text += name;
  }
  return text;
}

std::optional<std::filesystem::path> join_under(const std::filesystem::path& root,
                                                std::string_view relative) {
  // Refusing ".." here keeps every joined path under root.
  auto names = split_relative(relative);
  if (!names) return std::nullopt;
  std::filesystem::path joined = root;
  for (const auto& name : *names) joined /= name;
  return joined;
}

}  // namespace pellaro::path_rules
