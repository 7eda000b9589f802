#pragma once
// Where the program keeps its files: the per-user data folder named after the application
// identifier, and the web view's cache folder.

#include <expected>
#include <filesystem>
#include <string>

namespace yelt::app {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; joined with the identifier.
// Fails when neither gives a folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_data_folder();

// $XDG_CACHE_HOME when absolute, else $HOME/.cache; joined with the identifier.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_cache_folder();

// Creates the folder and its missing parents; a folder it creates itself is private (0700).
[[nodiscard]] std::expected<void, std::string> create_private_folder(
    const std::filesystem::path& folder);

}  // namespace yelt::app
