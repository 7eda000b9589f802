// The strict JSON reader and the record reader. Properties: whatever reads, written again (compact
// and pretty), reads as the same value; text after the value other than white space is refused; a
// value the strict reader takes reads the same as JSON5; a record read from text reads the same
// from its parsed value and again from its own written form; the reader accepts what nlohmann's
// parser accepts, with the same events in the same places, and refuses the rest with the same
// error at the same offset (a differential check against the reference in library_oracle.cpp).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json5.hpp"
#include "common/json_reader.hpp"
#include "common/json_record.hpp"
#include "common/json_sink.hpp"
#include "common/json_writer.hpp"
#include "driver/fuzz_check.hpp"
#include "json_reader/library_oracle.hpp"

namespace {

using namespace yelt;

enum class Shade : std::uint8_t { Light, Dark, Auto };

struct Leaf {
    std::string name;
    std::optional<std::int8_t> small;
    bool operator==(const Leaf&) const = default;
};

// One member of every kind the record reader knows.
struct Sample {
    std::string text;
    bool flag = false;
    std::int64_t signed_wide = 0;
    std::uint64_t unsigned_wide = 0;
    std::int32_t signed_narrow = 0;
    std::uint16_t unsigned_narrow = 0;
    std::optional<std::string> maybe;
    std::vector<std::string> tags;
    std::optional<Leaf> leaf;
    std::vector<Leaf> leaves;
    Shade shade = Shade::Auto;
    json::Value extra;
    bool operator==(const Sample&) const = default;
};

const json::RecordSchema<Leaf>& leaf_schema() {
    static const json::RecordSchema<Leaf> schema{"struct Leaf",
                                                 {
                                                     json::field("name", &Leaf::name),
                                                     json::field("small", &Leaf::small),
                                                 }};
    return schema;
}

const json::EnumRule<Shade>& shade_schema() {
    static const json::EnumRule<Shade> schema{"light", "dark", "auto"};
    return schema;
}

const json::RecordSchema<Sample>& sample_schema() {
    static const json::RecordSchema<Sample> schema{
        "struct Sample",
        {
            json::field("text", &Sample::text),
            json::field("flag", &Sample::flag).or_default(),
            json::field("signed_wide", &Sample::signed_wide).or_default(),
            json::field("unsigned_wide", &Sample::unsigned_wide).or_default(),
            json::field("signed_narrow", &Sample::signed_narrow).or_default(),
            json::field("unsigned_narrow", &Sample::unsigned_narrow).or_default(),
            json::field("maybe", &Sample::maybe),
            json::field("tags", &Sample::tags).or_default(),
            json::field("leaf", &Sample::leaf, leaf_schema()),
            json::field("leaves", &Sample::leaves, leaf_schema()).or_default(),
            json::field("shade", &Sample::shade, shade_schema()).or_default(),
            json::field("extra", &Sample::extra).or_default(),
        }};
    return schema;
}

// Every event as a text with the place it was given at, and the syntax error.
class Recorder final : public json::detail::Sink {
  public:
    bool null() override { return add("null"); }
    bool boolean(bool b) override { return add(b ? "true" : "false"); }
    bool pos_int(std::uint64_t n) override { return add("+" + std::to_string(n)); }
    bool neg_int(std::int64_t n) override { return add(std::to_string(n)); }
    bool floating(double d) override {
        char text[64];
        std::snprintf(text, sizeof text, "%a", d);
        return add(text);
    }
    bool string(std::string& s) override { return add("\"" + s); }
    bool start_object() override { return add("{"); }
    bool key(std::string& k) override { return add("key " + k); }
    bool end_object() override { return add("}"); }
    bool start_array() override { return add("["); }
    bool end_array() override { return add("]"); }
    void syntax_error(const json::detail::SyntaxError& e) override {
        error = {std::string(e.what), e.offset};
    }

    std::vector<std::string> events;
    std::optional<std::pair<std::string, std::size_t>> error;

  private:
    bool add(std::string event) {
        events.push_back(std::move(event) + " @" + std::to_string(place->before) + "," +
                         std::to_string(place->after));
        return true;
    }
};

void check_against_library(std::string_view text) {
    Recorder fast;
    Recorder reference;
    json::detail::drive_strict(text, fast);
    fuzz::drive_reference(text, reference);
    const std::string shown(text);
    FUZZ_CHECK(fast.error == reference.error,
               shown + " -> " + (fast.error ? fast.error->first : "accepted") + " / " +
                   (reference.error ? reference.error->first : "accepted"));
    if (!fast.error) {
        FUZZ_CHECK(fast.events == reference.events, shown);
        return;
    }
    // Before refusing a digit after a leading zero, the library has taken the zero as a number.
    FUZZ_CHECK(fast.events.size() <= reference.events.size() &&
                   reference.events.size() - fast.events.size() <= 1 &&
                   std::equal(fast.events.begin(), fast.events.end(), reference.events.begin()),
               shown);
}

void check_value(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return;
    const std::string compact = json::to_string(*value);
    auto again = json::parse(compact);
    FUZZ_CHECK(again && *again == *value, compact);
    const std::string pretty = json::to_pretty_string(*value);
    auto pretty_again = json::parse(pretty);
    FUZZ_CHECK(pretty_again && *pretty_again == *value, pretty);
    FUZZ_CHECK(json::to_string(*again) == compact, compact);  // equal values write equal texts

    // Only white space may follow the value.
    auto spaced = json::parse(std::string(text) + " \t\r\n");
    FUZZ_CHECK(spaced && *spaced == *value, text);
    for (std::string_view tail : {std::string_view("x"), std::string_view("\0", 1),
                                  std::string_view("\0x", 2), std::string_view(" 1")})
        FUZZ_CHECK(!json::parse(std::string(text) + std::string(tail)), text);

    // JSON5 is a superset: the same text is the same value there, except that strict JSON reads
    // "-0" as the float -0.0 and JSON5 as the integer 0.
    auto relaxed = json::parse_json5(text);
    FUZZ_CHECK(relaxed, text);
    if (text.find("-0") == std::string_view::npos) FUZZ_CHECK(*relaxed == *value, text);
}

void check_record(std::string_view text) {
    const auto& schema = sample_schema();
    auto record = schema.from_text(text);
    if (!record) return;
    auto value = json::parse(text);
    FUZZ_CHECK(value, text);
    auto from_value = schema.from_value(*value);
    FUZZ_CHECK(from_value && *from_value == *record, text);
    const std::string written = schema.to_string(*record);
    auto again = schema.from_text(written);
    FUZZ_CHECK(again && *again == *record, written);
    FUZZ_CHECK(schema.to_string(*again) == written, written);
    auto pretty = schema.from_text(schema.to_pretty_string(*record));
    FUZZ_CHECK(pretty && *pretty == *record, written);
    auto as_value = schema.from_value(schema.to_value(*record));
    FUZZ_CHECK(as_value && *as_value == *record, written);
    auto relaxed = schema.from_json5(text);
    FUZZ_CHECK(relaxed && *relaxed == *record, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = yelt::fuzz::as_text(data, size);
    check_against_library(text);
    check_value(text);
    check_record(text);
    return 0;
}
