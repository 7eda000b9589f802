#include "app/linux_desktop.hpp"

#include "desktop_io/desktop_observer.hpp"
#include "platform/linux/gio_opener.hpp"
#include "platform/linux/posix_process.hpp"
#include "platform/linux/x11_capture.hpp"
#include "platform/linux/x11_window_list.hpp"
#include "platform/linux/xclip_clipboard.hpp"
#include "platform/linux/xdg_known_folders.hpp"
#include "platform/linux/xtest_input.hpp"

namespace yelt::app {

namespace {

// Owns every part the desktop's references point to.
struct LinuxDesktopParts {
    std::unique_ptr<platform::ScreenCapture> capture = platform_linux::make_x11_capture();
    std::unique_ptr<platform::WindowList> windows = platform_linux::make_x11_window_list();
    std::unique_ptr<platform::InputDevice> input = platform_linux::make_xtest_input();
    platform_linux::PosixProcessRunner processes;
    std::unique_ptr<platform::Clipboard> clipboard = platform_linux::make_xclip_clipboard();
    std::unique_ptr<platform::Opener> opener = platform_linux::make_gio_opener();
    std::unique_ptr<platform::KnownFolders> folders = platform_linux::make_xdg_known_folders();
    desktop_io::DesktopObserver observer{*capture, *windows};
};

}  // namespace

std::shared_ptr<brain::TaskDesktop> make_linux_task_desktop() {
    auto parts = std::make_shared<LinuxDesktopParts>();
    desktop_io::DesktopPorts ports{parts->observer, *parts->input, parts->processes,
                                   *parts->clipboard, *parts->opener};
    return std::make_shared<brain::TaskDesktop>(
        brain::TaskDesktop{ports, *parts->folders, std::move(parts)});
}

}  // namespace yelt::app
