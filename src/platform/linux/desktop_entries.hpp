#pragma once
// The installed applications' desktop entries, read once per process: names for window owners and
// programs to launch by name.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yelt::platform_linux {

struct DesktopEntry {
    std::string id;  // without ".desktop"
    std::string name;
    std::string generic_name;
    std::string exec_basename;
    std::string startup_wm_class;
};

class DesktopEntries {
  public:
    // The process-wide list, read at the first call (thread-safe).
    [[nodiscard]] static const DesktopEntries& installed();
    explicit DesktopEntries(std::vector<DesktopEntry> entries) : entries_(std::move(entries)) {}

    // The display name of a window's program: the entry whose StartupWMClass is the class, else
    // whose id is the instance or the class lower-cased, else whose Exec names the same executable.
    [[nodiscard]] const DesktopEntry* for_window(std::string_view wm_instance,
                                                 std::string_view wm_class,
                                                 std::string_view exe_basename) const;

    // The entry a user means by a name: id, Name, GenericName or Exec basename compared without
    // case, exact matches before prefixes.
    [[nodiscard]] const DesktopEntry* for_query(std::string_view query) const;

    // Starts the entry's program (no shell, no file arguments); fails with the system's text.
    [[nodiscard]] static std::expected<void, std::string> launch(const DesktopEntry& entry);

  private:
    std::vector<DesktopEntry> entries_;
};

}  // namespace yelt::platform_linux
