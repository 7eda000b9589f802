#pragma once
// The user's folders that the program writes into.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace yelt::platform {

inline constexpr std::string_view kReceivedFolderName = "YELT";

// Thread-safe; blocks only for file-system checks.
class KnownFolders {
  public:
    virtual ~KnownFolders() = default;
    // The folder for files received from phones and screenshots saved for the user: the Downloads
    // folder joined with "YELT" (not created), else a folder of that name private to the user under
    // the temporary folders. Fails with the system's text when neither can be used safely.
    [[nodiscard]] virtual std::expected<std::filesystem::path, std::string>
    received_files_dir() = 0;
};

}  // namespace yelt::platform
