// One agent step's own overhead on this PC, without the model's time: the desktop observation on
// the blocking pool, the step's label and prompt text, and the "task://step" event with its
// screenshot, beside the observation floor measured in the same run.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>

#include "app/linux_desktop.hpp"
#include "brain/emit_step.hpp"
#include "brain/execute_on_target.hpp"
#include "brain/observation_text.hpp"
#include "brain/step_event.hpp"
#include "common/runtime.hpp"
#include "common/spawn.hpp"
#include "desktop_io/action.hpp"
#include "observation_floor.hpp"

namespace {

using namespace yelt;

// A page that takes every event and keeps none.
class DiscardingPage final : public platform::UiDispatcher {
  public:
    std::expected<void, std::string> emit_page_event(std::string_view,
                                                     std::string payload) override {
        benchmark::DoNotOptimize(payload.data());
        return {};
    }
};

// What a step does besides asking the model and acting.
asio::awaitable<void> one_step(brain::TaskContext context,
                               std::shared_ptr<std::promise<bool>> done) {
    auto observed = co_await brain::observe_this_desktop(context.desktop);
    if (!observed || !observed->screenshot) {
        done->set_value(false);
        co_return;
    }
    const std::string foreground = brain::foreground_title(*observed);
    auto user = brain::build_user_text("benchmark the step", 1, 0, {}, *observed, std::nullopt);
    benchmark::DoNotOptimize(user.data());
    const desktop_io::Action action = desktop_io::Click{640, 360};
    auto event = brain::new_step_record("task", 1, 0, brain::kPhaseActing, std::string("thought"),
                                        desktop_io::action_to_value(action), action,
                                        observed->screenshot->b64, foreground, true, std::nullopt,
                                        std::nullopt);
    co_await brain::emit_step(context, std::nullopt, "task", std::move(event));
    done->set_value(true);
}

void BM_StepOverhead(benchmark::State& state) {
    async::Runtime runtime(2);
    brain::TaskContext context;
    context.ui = std::make_shared<DiscardingPage>();
    context.desktop = app::make_linux_task_desktop();
    auto step = [&]() {
        auto done = std::make_shared<std::promise<bool>>();
        auto finished = done->get_future();
        async::spawn(runtime.executor(), "step", one_step(context, done));
        return finished.get();
    };
    // The first step connects to the display and reads the desktop entries once per run.
    if (!step()) state.SkipWithError("capture failed");
    for (auto _ : state) {
        if (!step()) state.SkipWithError("capture failed");
    }
}
BENCHMARK(BM_StepOverhead)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(yelt::bench::BM_FloorCopyPlusJpeg)->Unit(benchmark::kMillisecond);

}  // namespace
