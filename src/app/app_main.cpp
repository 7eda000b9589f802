#include "app/app_main.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/data_folder.hpp"
#include "app/setup_app.hpp"
#include "app/state/app_state.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/task_event_memo.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "platform/linux/gio_opener.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/libsecret_store.hpp"
#include "platform/linux/system_host_identity.hpp"
#include "platform/state_registry.hpp"
#include "ui/app_context.hpp"

namespace yelt::app {

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

struct ContextJob {
    std::expected<ui::AppContext, std::string> result = std::unexpected(std::string("not built"));
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->result = ui::app_context(ui::compiled_asset_table());
    } catch (const std::exception& e) {
        job->result = std::unexpected(std::string(e.what()));
    }
    return nullptr;
}

// The context is built on a thread of its own with a large stack, waited for at once.
std::expected<ui::AppContext, std::string> build_context_on_large_stack() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackSize) != 0 ||
        pthread_create(&thread, &attr, build_context, &job) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

void report_failed_to_run(const std::string& error) {
    // Logging starts only inside set-up, so the event reaches no file: standard error says it.
    log::error(log::kAppTarget, kFailedToRun, {log::display("error", error)});
    std::fprintf(stderr, "%s: %s\n", std::string(kFailedToRun).c_str(), error.c_str());
}

}  // namespace

SetupDeps wire_app(platform::GtkShell& shell, async::Runtime& runtime) {
    auto states = std::make_shared<platform::StateRegistry>();
    auto window = shell.window_host();
    // A page loaded again while a task runs is shown that task.
    auto ui = std::make_shared<commands::TaskEventMemo>(shell.ui_dispatcher());
    shell.set_page_ready_handler([ui] { ui->replay(); });
    std::shared_ptr<platform::Opener> opener = platform_linux::make_gio_opener();
    shell.set_link_opener(opener);
    commands::CommandDispatcher dispatcher(commands::CommandContext{
        .executor = runtime.executor(),
        .window = window,
        .ui = ui,
        .states = states,
        .open_url = [opener](std::string_view url) { return opener->open(url); },
        .confirmation_answered =
            [ui](std::string_view task_id, std::uint64_t request) {
                ui->confirmation_answered(task_id, request);
            },
    });
    shell.set_invoke_handler(dispatcher.handler());
    // The window's own commands work while set-up runs: the window can always be closed.
    shell.set_setup_free_commands(
        [](std::string_view name) { return !commands::command_needs_state(name); });
    SetupDeps deps{
        .window = window,
        .ui = ui,
        .states = states,
        .executor = runtime.executor(),
        .secrets = platform_linux::make_libsecret_store(),
        .host = platform_linux::read_host_identity(),
    };
    shell.set_close_handler([gate = deps.gate] { gate->close(); });
    return deps;
}

void end_run(std::unique_ptr<async::Runtime> runtime, const SetupDeps& deps) {
    // A set-up still running starts nothing from here on (the window's close did this already
    // when the window went first).
    deps.gate->close();
    // Threads outside the runtime (the credential store's) post work to it: they stop first.
    deps.gate->detach_all();
    runtime.reset();
    if (auto state = deps.states->find<AppState>()) state->stop_logging();
    deps.gate->release_log_guard();
}

int app_main() {
    auto context = build_context_on_large_stack();
    if (!context) {
        std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                     context.error().c_str());
        return kExitContextFailed;
    }

    platform::ShellPaths paths;
    if (auto data = resolve_data_folder()) {
        // The web view makes its folder inside the data folder before set-up runs: create the data
        // folder first so that it is private from the start. Set-up reports a failure here.
        (void)create_private_folder(*data);
        paths.webview_data = *data / "webview";
    }
    if (auto cache = resolve_cache_folder()) paths.cache = *cache;

    auto shell = platform::GtkShell::create(*context, paths);
    if (!shell) {
        report_failed_to_run(shell.error());
        return kExitShellFailed;
    }

    auto runtime = std::make_unique<async::Runtime>();
    SetupDeps deps = wire_app(**shell, *runtime);
    auto ran = (*shell)->run([&deps] { return setup_app(deps); });
    if (!ran) {
        std::string text = fmt::format("error encountered during setup hook: {}", ran.error());
        std::fprintf(stderr, "Failed to setup app: %s\n", text.c_str());
        std::fflush(stderr);
        // Nothing is released: the runtime's tasks and the log writer end with the process.
        std::_Exit(kExitShellFailed);
    }
    end_run(std::move(runtime), deps);
    if ((*shell)->setup_abandoned()) {
        // Set-up still waits (on the credential store) on its own thread, with this run's objects
        // in hand: the process ends here, its log complete, rather than free them under it.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace yelt::app
