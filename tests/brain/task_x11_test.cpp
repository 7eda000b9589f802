// A task started through the command bridge acts on a real X server: it clicks into an xterm and
// types a line, which the terminal writes to a file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/linux_desktop.hpp"
#include "brain/step_thumbnail.hpp"
#include "brain/task_harness.hpp"
#include "common/base64.hpp"

namespace yelt::brain::test {
namespace {

std::string act(std::string_view action) {
    return fmt::format(R"({{"thought":"go","action":{}}})", action);
}

bool window_listed(TaskDesktop& desktop, std::string_view title) {
    auto observation = desktop.ports.observer.observe_desktop();
    if (!observation.app_state) return false;
    const auto* windows = observation.app_state->find("windows");
    if (!windows || !windows->as_array()) return false;
    for (const auto& w : *windows->as_array()) {
        const auto* t = w.find("title");
        if (t && t->as_string() && *t->as_string() == title) return true;
    }
    return false;
}

TEST(TaskX11, StartTaskClicksIntoAnXtermAndTypesALine) {
    auto desktop = app::make_linux_task_desktop();
    TaskHarness h(desktop);
    const auto file = h.dir() / "typed.txt";
    setenv("LC_ALL", "C.UTF-8", 1);
    // 60x10 cells at +200+150 on a 1920x1080 screen; the model sees it at two thirds the size.
    const std::string args[] = {"-T", "task-target", "-geometry", "60x10+200+150",
                                "-e", "sh",          "-c",        "cat > '" + file.string() + "'"};
    ASSERT_TRUE(desktop->ports.processes.start_program("xterm", args));
    ASSERT_TRUE(test_support::FakeModelServer::wait_until(
        [&] { return window_listed(*desktop, "task-target"); }, 20s));

    h.script({act(R"({"kind":"click","x":253,"y":150})"),
              act(R"({"kind":"type","text":"hello from a task\n"})"),
              act(R"({"kind":"done","success":true,"summary":"typed"})")});
    auto id = h.start("type a line into the terminal");
    ASSERT_TRUE(id) << id.error();
    auto done = h.wait_done(*id);
    EXPECT_EQ(h.events("task://done").back().payload,
              R"({"task_id":")" + *id +
                  R"(","success":true,"summary":"typed","steps_used":3,"artifacts":[]})");
    EXPECT_TRUE(test_support::FakeModelServer::wait_until(
        [&] { return test_support::read_file(file) == "hello from a task\n"; }, 20s))
        << test_support::read_file(file);

    // Every step shows this screen as the model saw it, cut to the card's thumbnail.
    auto steps = h.events("task://step");
    ASSERT_EQ(steps.size(), 3u);
    for (const auto& step : steps) {
        const auto* shot = step.value.find("screenshot_b64");
        ASSERT_TRUE(shot && shot->as_string());
        auto bytes = base64::decode(*shot->as_string());
        ASSERT_TRUE(bytes);
        auto card = decode_image(*bytes);
        ASSERT_TRUE(card);
        EXPECT_EQ(std::make_pair(card->width, card->height), card_thumbnail_size(1));
        EXPECT_NE(h.model.requests()[step.value.find("step")->as_u64().value() - 1].body.find(
                      "/9j/"),  // JPEG magic in base64
                  std::string::npos);
    }
    EXPECT_EQ(h.history_entries().at(0).status, "done");
}

}  // namespace
}  // namespace yelt::brain::test
