/*
 * Holds the thirty command names the page's bridge may call, each a string constant, and gathers
 * them in one fixed array that is_command_name scans. The device, history and pairing command
 * files compare an incoming name against these same constants, so a name must match byte for byte.
 * Adding a command means a new constant, an entry in the array and a matching change to the
 * array's written-out size.
 */
#pragma once
// The names of the program's commands, as the page calls them.

#include <array>
#include <string_view>

#include "ui/close_window_command.hpp"

namespace yelt::commands {

inline constexpr std::string_view kStartTask = "start_task";
inline constexpr std::string_view kCancelTask = "cancel_task";
inline constexpr std::string_view kRespondConfirm = "respond_confirm";
inline constexpr std::string_view kResolveTaskTarget = "resolve_task_target";
inline constexpr std::string_view kGetSettings = "get_settings";
inline constexpr std::string_view kSetSettings = "set_settings";
inline constexpr std::string_view kTestProvider = "test_provider";
inline constexpr std::string_view kSetWindowTint = "set_window_tint";
inline constexpr std::string_view kOpenExternal = "open_external";
// Taken from the UI layer's constant rather than spelled out here, so the name the window-closing
// code uses and the one recognised here stay identical.
inline constexpr std::string_view kCloseWindow = ui::kCloseWindowCommand;
inline constexpr std::string_view kSetBubbleMode = "set_bubble_mode";
inline constexpr std::string_view kParseSchedule = "parse_schedule";
inline constexpr std::string_view kCreateSchedule = "create_schedule";
inline constexpr std::string_view kListSchedules = "list_schedules";
inline constexpr std::string_view kCancelSchedule = "cancel_schedule";
inline constexpr std::string_view kHasPairingPassword = "has_pairing_password";
inline constexpr std::string_view kSetPairingPassword = "set_pairing_password";
inline constexpr std::string_view kUnlockPairing = "unlock_pairing";
inline constexpr std::string_view kPairingUnlockStatus = "pairing_unlock_status";
inline constexpr std::string_view kRevokePairingPassword = "revoke_pairing_password";
inline constexpr std::string_view kGetPairingQr = "get_pairing_qr";
inline constexpr std::string_view kGetDownloadQr = "get_download_qr";
inline constexpr std::string_view kListDevices = "list_devices";
inline constexpr std::string_view kRenameDevice = "rename_device";
inline constexpr std::string_view kSetDeviceType = "set_device_type";
inline constexpr std::string_view kUnpairDevice = "unpair_device";
inline constexpr std::string_view kListHistory = "list_history";
inline constexpr std::string_view kHistoryClearNeedsPassword = "history_clear_needs_password";
inline constexpr std::string_view kClearHistory = "clear_history";
inline constexpr std::string_view kCheckForUpdate = "check_for_update";

// The size 30 is written by hand and must equal the number of names listed. A constant that is
// declared above but left out of this list is treated as unknown by is_command_name.
inline constexpr std::array<std::string_view, 30> kCommandNames = {
    kStartTask,          kCancelTask,     kRespondConfirm,      kResolveTaskTarget,
    kGetSettings,        kSetSettings,    kTestProvider,        kSetWindowTint,
    kOpenExternal,       kCloseWindow,    kSetBubbleMode,       kParseSchedule,
    kCreateSchedule,     kListSchedules,  kCancelSchedule,      kHasPairingPassword,
    kSetPairingPassword, kUnlockPairing,  kPairingUnlockStatus, kRevokePairingPassword,
    kGetPairingQr,       kGetDownloadQr,  kListDevices,         kRenameDevice,
    kSetDeviceType,      kUnpairDevice,   kListHistory,         kHistoryClearNeedsPassword,
    kClearHistory,       kCheckForUpdate,
};

// Whether `name` is exactly one of the commands: no trimming, no case folding.
[[nodiscard]] constexpr bool is_command_name(std::string_view name) {
    // A linear scan over thirty short views. Because both the function and the array are
    // constexpr, a name known at compile time can be checked in a static_assert.
    for (auto known : kCommandNames)
        if (known == name) return true;
    return false;
}

}  // namespace yelt::commands
