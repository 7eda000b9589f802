// Speed of the JSON layer: the strict record reader on a settings-like file and on a large
// payload, the value parser, the JSON5 reader and the writer.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json5.hpp"
#include "common/json_reader.hpp"
#include "common/json_record.hpp"
#include "common/json_writer.hpp"

namespace {

using namespace yelt;

struct Device {
    std::string device_id;
    std::string name;
    std::string pubkey_b64;
    std::int64_t paired_at = 0;
    std::string device_type = "phone";
};

struct Task {
    std::string id;
    std::string instruction;
    std::string target;
    bool autopilot = false;
    std::int64_t next_run_ms = 0;
    std::string status;
    std::optional<std::int64_t> last_run_ms;
    std::optional<std::string> last_result;
    std::uint32_t run_count = 0;
};

struct Settings {
    std::string device_id;
    std::string device_name;
    std::string static_secret_b64;
    std::vector<Device> paired;
    std::vector<Task> scheduled;
    std::int64_t update_last_check_ms = 0;
};

const json::RecordSchema<Device>& device_schema() {
    static const json::RecordSchema<Device> schema{
        "struct PairedDevice",
        {json::field("device_id", &Device::device_id), json::field("name", &Device::name),
         json::field("pubkey_b64", &Device::pubkey_b64),
         json::field("paired_at", &Device::paired_at),
         json::field("device_type", &Device::device_type).or_default()}};
    return schema;
}

const json::RecordSchema<Task>& task_schema() {
    static const json::RecordSchema<Task> schema{
        "struct ScheduledTask",
        {json::field("id", &Task::id), json::field("instruction", &Task::instruction),
         json::field("target", &Task::target),
         json::field("autopilot", &Task::autopilot).or_default(),
         json::field("next_run_ms", &Task::next_run_ms), json::field("status", &Task::status),
         json::field("last_run_ms", &Task::last_run_ms),
         json::field("last_result", &Task::last_result),
         json::field("run_count", &Task::run_count).or_default()}};
    return schema;
}

const json::RecordSchema<Settings>& settings_schema() {
    static const json::RecordSchema<Settings> schema{
        "struct StoreData",
        {json::field("device_id", &Settings::device_id),
         json::field("device_name", &Settings::device_name),
         json::field("static_secret_b64", &Settings::static_secret_b64).or_default(),
         json::field("paired", &Settings::paired, device_schema()).or_default(),
         json::field("scheduled", &Settings::scheduled, task_schema()).or_default(),
         json::field("update_last_check_ms", &Settings::update_last_check_ms).or_default()}};
    return schema;
}

Settings make_settings(int devices, int tasks) {
    Settings s{.device_id = "0b7e2f4c-8d1a-4f3e-9c2b-5a6d7e8f9a0b",
               .device_name = "Yelt Desktop (desk)"};
    s.static_secret_b64 = "enc:" + std::string(80, 'Q');
    for (int i = 0; i < devices; ++i)
        s.paired.push_back({fmt::format("phone-{}", i), fmt::format("Phone {}", i),
                            std::string(44, 'K'), 1767600000000 + i});
    for (int i = 0; i < tasks; ++i)
        s.scheduled.push_back({.id = fmt::format("task-{:04}", i),
                               .instruction = "Open the calendar and summarise today's meetings",
                               .target = "desktop",
                               .next_run_ms = 1767600000000 + i * 60000,
                               .status = "pending",
                               .last_result = "done: 3 meetings",
                               .run_count = static_cast<std::uint32_t>(i)});
    return s;
}

void BM_RecordReadSettings(benchmark::State& state) {
    std::string text = settings_schema().to_pretty_string(make_settings(3, 5));
    for (auto _ : state)
        benchmark::DoNotOptimize(settings_schema().from_text(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordReadSettings);

void BM_RecordReadLarge(benchmark::State& state) {
    std::string text = settings_schema().to_string(make_settings(50, 2000));
    for (auto _ : state)
        benchmark::DoNotOptimize(settings_schema().from_text(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordReadLarge);

void BM_RecordReadLargeJson5(benchmark::State& state) {
    std::string text = settings_schema().to_string(make_settings(50, 2000));
    for (auto _ : state)
        benchmark::DoNotOptimize(settings_schema().from_json5(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordReadLargeJson5);

void BM_RecordFromValueLarge(benchmark::State& state) {
    json::Value value = settings_schema().to_value(make_settings(50, 2000));
    for (auto _ : state)
        benchmark::DoNotOptimize(settings_schema().from_value(value));
}
BENCHMARK(BM_RecordFromValueLarge);

void BM_RecordWritePretty(benchmark::State& state) {
    Settings s = make_settings(3, 5);
    for (auto _ : state)
        benchmark::DoNotOptimize(settings_schema().to_pretty_string(s));
}
BENCHMARK(BM_RecordWritePretty);

void BM_ValueParseLarge(benchmark::State& state) {
    std::string text = settings_schema().to_string(make_settings(50, 2000));
    for (auto _ : state)
        benchmark::DoNotOptimize(json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValueParseLarge);

void BM_ValueParseJson5Large(benchmark::State& state) {
    std::string text = settings_schema().to_string(make_settings(50, 2000));
    for (auto _ : state)
        benchmark::DoNotOptimize(json::parse_json5(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValueParseJson5Large);

void BM_ValueWriteLarge(benchmark::State& state) {
    json::Value value = settings_schema().to_value(make_settings(50, 2000));
    std::size_t bytes = json::to_string(value).size();
    for (auto _ : state)
        benchmark::DoNotOptimize(json::to_string(value));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ValueWriteLarge);

}  // namespace
