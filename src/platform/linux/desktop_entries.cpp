#include "platform/linux/desktop_entries.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/text.hpp"
#include "platform/linux/glib_ptr.hpp"

namespace yelt::platform_linux {
namespace {

std::string or_empty(const char* s) {
    return s != nullptr ? s : "";
}

std::vector<DesktopEntry> read_installed() {
    std::vector<DesktopEntry> entries;
    // The list and every application in it are ours.
    struct FreeAll {
        void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
    };
    std::unique_ptr<GList, FreeAll> all(g_app_info_get_all());
    for (GList* item = all.get(); item != nullptr; item = item->next) {
        auto* info = G_APP_INFO(item->data);
        DesktopEntry entry;
        entry.id = or_empty(g_app_info_get_id(info));
        if (entry.id.ends_with(".desktop")) entry.id.resize(entry.id.size() - 8);
        entry.name = or_empty(g_app_info_get_name(info));
        const std::string executable = or_empty(g_app_info_get_executable(info));
        entry.exec_basename = std::filesystem::path(executable).filename().string();
        if (G_IS_DESKTOP_APP_INFO(info)) {
            auto* desktop = G_DESKTOP_APP_INFO(info);
            entry.generic_name = or_empty(g_desktop_app_info_get_generic_name(desktop));
            entry.startup_wm_class = or_empty(g_desktop_app_info_get_startup_wm_class(desktop));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

const DesktopEntries& DesktopEntries::installed() {
    static const DesktopEntries entries(read_installed());
    return entries;
}

const DesktopEntry* DesktopEntries::for_window(std::string_view wm_instance,
                                               std::string_view wm_class,
                                               std::string_view exe_basename) const {
    auto find = [&](auto&& pred) -> const DesktopEntry* {
        auto it = std::find_if(entries_.begin(), entries_.end(), pred);
        return it != entries_.end() ? &*it : nullptr;
    };
    if (!wm_class.empty()) {
        if (auto* e = find([&](const DesktopEntry& e) { return e.startup_wm_class == wm_class; })) {
            return e;
        }
    }
    for (std::string_view name : {wm_instance, wm_class}) {
        if (name.empty()) continue;
        const std::string lower = text::to_lower(name);
        if (auto* e = find([&](const DesktopEntry& e) { return text::to_lower(e.id) == lower; })) {
            return e;
        }
    }
    if (!exe_basename.empty()) {
        return find([&](const DesktopEntry& e) { return e.exec_basename == exe_basename; });
    }
    return nullptr;
}

const DesktopEntry* DesktopEntries::for_query(std::string_view query) const {
    const std::string wanted = text::to_lower(query);
    if (wanted.empty()) return nullptr;
    for (const bool exact : {true, false}) {
        for (const auto& e : entries_) {
            for (const std::string* field : {&e.id, &e.name, &e.generic_name, &e.exec_basename}) {
                if (field->empty()) continue;
                const std::string lower = text::to_lower(*field);
                if (exact ? lower == wanted : lower.starts_with(wanted)) return &e;
            }
        }
    }
    return nullptr;
}

std::expected<void, std::string> DesktopEntries::launch(const DesktopEntry& entry) {
    const std::string id = entry.id + ".desktop";
    platform::GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new(id.c_str()));
    if (info == nullptr) return std::unexpected("the application's entry is gone");
    platform::GErrorPtr error;
    if (!g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, error.out()))
        return std::unexpected(std::string(error.message("launch failed")));
    return {};
}

}  // namespace yelt::platform_linux
