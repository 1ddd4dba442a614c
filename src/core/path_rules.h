#pragma once
// Lexical rules for relative paths that come from outside (archive entry names, manifest keys,
// requested asset paths): which components are plain names, and how such a path is read and
// placed under a root without ever leaving it. Nothing here touches the file system.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellaro::path_rules {

// A plain name: not empty, not "." or "..", and without "/" or a NUL byte.
bool is_normal_component(std::string_view component);

// The plain names of a "/"-separated relative path, with empty and "." components folded away.
// None for an absolute path, a ".." component anywhere, or a NUL byte.
std::optional<std::vector<std::string>> split_relative(std::string_view path);

// The plain names of a path that names a place below its root, as a build's program, an archive
// file of a game and a manifest key must: split_relative's names, at least one, and no leading
// "." component (a "./" start marks a path that was not written as a plain one).
std::optional<std::vector<std::string>> plain_relative_names(std::string_view path);

// Whether `path` is already spelled as the place plain_relative_names reads from it: plain names
// joined with single "/"s, at least one. Such a path reads as itself, so a caller can use it as
// it is without splitting and joining it.
bool is_plain_place(std::string_view path);

// Like split_relative, but ".." removes the name before it. None for an absolute path, a NUL
// byte, or a ".." that climbs above the start at any point while reading left to right.
std::optional<std::vector<std::string>> resolve_within(std::string_view path);

// The names joined with "/": the spelling of a place that manifest keys use.
std::string join_names(std::span<const std::string> names);

// `root` joined with the plain names of `relative` (split_relative); none when it has none that
// are safe. An empty or all-"." path gives `root` itself.
std::optional<std::filesystem::path> join_under(const std::filesystem::path& root,
                                                std::string_view relative);

}  // namespace pellaro::path_rules
