// The JSON5 reader. Properties: a value it reads, written as strict JSON, reads back (strictly and
// as JSON5) as the same value, with NaN and the infinities written as null; a record read from
// JSON5 reads the same from its own strict written form.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json5.hpp"
#include "common/json_reader.hpp"
#include "common/json_record.hpp"
#include "common/json_writer.hpp"
#include "driver/fuzz_check.hpp"

namespace {

using namespace yelt;

// The value as written JSON means it: non-finite numbers become null.
json::Value as_written(const json::Value& value) {
    if (auto* array = value.as_array()) {
        json::Array out;
        for (const auto& item : *array)
            out.push_back(as_written(item));
        return out;
    }
    if (auto* object = value.as_object()) {
        json::Object out;
        for (const auto& [key, item] : *object)
            out.emplace(key, as_written(item));
        return out;
    }
    if (value.type() == json::Value::Type::Float && !std::isfinite(*value.as_f64())) return nullptr;
    return value;
}

struct Step {
    std::string kind;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    std::vector<std::string> keys;
    json::Value args;
    bool operator==(const Step&) const = default;
};

const json::RecordSchema<Step>& step_schema() {
    static const json::RecordSchema<Step> schema{"struct Step",
                                                 {
                                                     json::field("kind", &Step::kind),
                                                     json::field("x", &Step::x),
                                                     json::field("y", &Step::y),
                                                     json::field("keys", &Step::keys).or_default(),
                                                     json::field("args", &Step::args).or_default(),
                                                 }};
    return schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = yelt::fuzz::as_text(data, size);
    if (auto value = json::parse_json5(text)) {
        const json::Value expected = as_written(*value);
        const std::string written = json::to_string(*value);
        auto strict = json::parse(written);
        FUZZ_CHECK(strict && *strict == expected, written);
        auto relaxed = json::parse_json5(written);
        FUZZ_CHECK(relaxed && *relaxed == expected, written);
        FUZZ_CHECK(json::to_string(expected) == written, written);
    }
    const auto& schema = step_schema();
    if (auto step = schema.from_json5(text)) {
        const std::string written = schema.to_string(*step);
        auto again = schema.from_text(written);
        FUZZ_CHECK(again.has_value(), written);
        const Step expected{step->kind, step->x, step->y, step->keys, as_written(step->args)};
        FUZZ_CHECK(*again == expected, written);
    }
    return 0;
}
