/*
 * Exercises schema-driven reading and writing of plain structs. A RecordSchema lists its field
 * bindings in declared order, and that order serves both as the position order when a record
 * arrives as a JSON array and as the key order when it is written. Each schema lives in a
 * function-local static that is built on first call and returned by reference, so the store schema
 * can reuse the password and device schemas as nested rules. Tests feed in text, JSON5 or already
 * parsed Values and compare exact error messages, which carry text positions only when reading
 * text.
 */
#include "common/json_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_errors.hpp"
#include "common/json_reader.hpp"

namespace yelt::json {
namespace {

// Records shaped like the settings file's.
struct PasswordRecord {
    std::string salt;
    std::string hash;
    // Defaulted equality lets EXPECT_EQ compare whole decoded records member by member, including
    // nested optionals and vectors.
    bool operator==(const PasswordRecord&) const = default;
};

struct PairedDevice {
    std::string device_id;
    std::string name;
    std::string pubkey_b64;
    std::int64_t paired_at = 0;
    // The schema marks this field or_default, so a device object without the key keeps this
    // initializer; the first paired entry in the nested-records test omits it and reads back as
    // "phone".
    std::string device_type = "phone";
    bool operator==(const PairedDevice&) const = default;
};

struct StoreData {
    std::string device_id;
    std::string device_name;
    // Null reads as an empty optional, as in the minimal case. Writing an empty one produces
    // "pairing_password": null rather than dropping the key.
    std::optional<PasswordRecord> pairing_password;
    std::string static_secret_b64;
    std::vector<PairedDevice> paired;
    std::vector<std::string> tags;
    std::int64_t update_last_check_ms = 0;
    bool operator==(const StoreData&) const = default;
};

// The name given here is the text that type errors quote, as in "expected struct PasswordRecord".
// The static is constructed once on first use, and every later call returns that same object.
const RecordSchema<PasswordRecord>& password_record_schema() {
    static const RecordSchema<PasswordRecord> schema{"struct PasswordRecord",
                                                     {
                                                         field("salt", &PasswordRecord::salt),
                                                         field("hash", &PasswordRecord::hash),
                                                     }};
    return schema;
}

// Binding order is the array order for the positional form. That is why ["p2", "Tablet", "k2", 7,
// "tablet"] fills device_id, name, pubkey_b64, paired_at and device_type in turn.
const RecordSchema<PairedDevice>& paired_device_schema() {
    static const RecordSchema<PairedDevice> schema{
        "struct PairedDevice",
        {
            field("device_id", &PairedDevice::device_id),
            field("name", &PairedDevice::name),
            field("pubkey_b64", &PairedDevice::pubkey_b64),
            field("paired_at", &PairedDevice::paired_at),
            field("device_type", &PairedDevice::device_type).or_default(),
        }};
    return schema;
}

// device_id and device_name have no or_default and are the fields that missing-field errors name;
// the last four fall back to their member initializers. A one-element array is refused with a
// length message naming seven elements, and eight elements are too many. The four-element array in
// the first test leaves the rest defaulted.
const RecordSchema<StoreData>& store_data_schema() {
    static const RecordSchema<StoreData> schema{
        "struct StoreData",
        {
            field("device_id", &StoreData::device_id),
            field("device_name", &StoreData::device_name),
            field("pairing_password", &StoreData::pairing_password, password_record_schema()),
            field("static_secret_b64", &StoreData::static_secret_b64).or_default(),
            field("paired", &StoreData::paired, paired_device_schema()).or_default(),
            field("tags", &StoreData::tags).or_default(),
            field("update_last_check_ms", &StoreData::update_last_check_ms).or_default(),
        }};
    return schema;
}

// A frame-like record: an enumeration, unsigned integers, optional text, any value.
enum class Kind : std::uint8_t { Ping, TaskStep, ActionResult };

// Mixes integer widths and signedness so range checks can be tested per member, and payload holds
// any JSON Value.
struct Frame {
    std::uint8_t v = 0;
    std::uint64_t ts = 0;
    Kind type = Kind::Ping;
    std::optional<std::string> task_id;
    Value payload;
    std::optional<std::uint32_t> steps;
    std::int32_t x = 0;
    std::uint16_t port = 0;
    bool operator==(const Frame&) const = default;
};

const EnumRule<Kind>& kind_schema() {
    // Names are listed in enumerator order, so "ping" reads as Ping and ActionResult writes as
    // "action.result". Matching is exact, so "Ping" is an unknown variant, and a non-string such
    // as 5 is refused as "expected string or map".
    static const EnumRule<Kind> schema{"ping", "task.step", "action.result"};
    return schema;
}

// skip_if_absent drops steps from written output when it is empty, while task_id, which lacks it,
// is written as null. An absent key reads as empty for both. payload, x and port keep their
// initializers when their keys are missing.
const RecordSchema<Frame>& frame_schema() {
    static const RecordSchema<Frame> schema{"struct Frame",
                                            {
                                                field("v", &Frame::v),
                                                field("ts", &Frame::ts),
                                                field("type", &Frame::type, kind_schema()),
                                                field("task_id", &Frame::task_id),
                                                field("payload", &Frame::payload).or_default(),
                                                field("steps", &Frame::steps).skip_if_absent(),
                                                field("x", &Frame::x).or_default(),
                                                field("port", &Frame::port).or_default(),
                                            }};
    return schema;
}

// A member with its own rules, read from the whole value (like a tagged union).
struct Minutes {
    std::uint32_t every = 0;
    bool operator==(const Minutes&) const = default;
};

// Receives the whole member value instead of a pre-typed one, so it checks the shape itself. A
// non-object is a type error before any missing-field check, and extra keys such as "x" are
// ignored. Example: for {"every":5000}, as_u64 yields 5000, which exceeds 1000, giving "invalid
// value: integer `5000`, expected at most 1000"; the text reader then appends the position.
std::expected<Minutes, std::string> minutes_from_value(const Value& value) {
    const Value* every = value.find("every");
    if (!value.is_object()) return std::unexpected(invalid_type(describe(value), "struct Minutes"));
    if (!every) return std::unexpected(missing_field("every"));
    auto n = every->as_u64();
    if (!n || *n > 1000) return std::unexpected(invalid_value(describe(*every), "at most 1000"));
    // The 1000 limit checked above keeps this narrowing cast lossless.
    return Minutes{static_cast<std::uint32_t>(*n)};
}

// Writes only "every", so extra keys accepted on reading are gone after a write; the custom-member
// test shows the output {"every":5}.
Value minutes_to_value(const Minutes& m) {
    return Value(Object{{"every", Value(m.every)}});
}

// Holds one member read through a custom rule; its keys may arrive in any order, like any
// record's.
struct Schedule {
    std::string id;
    Minutes repeat;
    bool operator==(const Schedule&) const = default;
};

const RecordSchema<Schedule>& schedule_schema() {
    // Pairs the reader and writer above into one rule, which the record schema then binds like any
    // other field.
    static const CustomRule<Minutes> minutes{minutes_from_value, minutes_to_value};
    static const RecordSchema<Schedule> schema{"struct Schedule",
                                               {
                                                   field("id", &Schedule::id),
                                                   field("repeat", &Schedule::repeat, minutes),
                                               }};
    return schema;
}

// Reduces the result to "<ok>" or the error text so table-driven cases compare a single string.
std::string text_error(std::string_view text) {
    auto r = store_data_schema().from_text(text);
    return r ? "<ok>" : r.error();
}

std::string frame_error(std::string_view text) {
    auto r = frame_schema().from_text(text);
    return r ? "<ok>" : r.error();
}

// Keys arrive out of declared order. The unknown key appears twice with nested content and is
// skipped without a duplicate error; the refusal tests show duplicate detection on known fields.
// The paired array mixes both forms, an object and a positional array.
TEST(JsonRecord, ReadsNestedRecordsWithDefaultsAndSkipsUnknownKeys) {
    auto data = store_data_schema().from_text(R"({
        "device_name": "Desk",
        "unknown": {"deep": [1, {"x": null}]}, "unknown": 5,
        "pairing_password": {"hash": "h", "salt": "s"},
        "paired": [{"device_id": "p1", "name": "Phone", "pubkey_b64": "k", "paired_at": -5},
                   ["p2", "Tablet", "k2", 7, "tablet"]],
        "device_id": "d"
    })");
    // Streaming the error makes a failed read show the reader's message rather than only false.
    ASSERT_TRUE(data) << data.error();
    StoreData expected{
        .device_id = "d",
        .device_name = "Desk",
        .pairing_password = PasswordRecord{"s", "h"},
        .paired = {{"p1", "Phone", "k", -5, "phone"}, {"p2", "Tablet", "k2", 7, "tablet"}}};
    EXPECT_EQ(*data, expected);

    // Only the required fields are present, every or_default field is absent, and pairing_password
    // is given as null.
    auto minimal = store_data_schema().from_text(
        R"({"device_id":"d","device_name":"n","pairing_password":null})");
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->pairing_password);
    // The positional form: values in declared order, trailing ones defaulted.
    auto positional = store_data_schema().from_text(R"(["d", "n", ["s", "h"], "enc:x"])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->pairing_password, (PasswordRecord{"s", "h"}));
    EXPECT_EQ(positional->static_secret_b64, "enc:x");
}

// Messages end with a 1-based line and column. For example, the 5 in {"device_id":5} sits at
// column 14. A missing field in {} is reported at the closing brace, column 2. The repeated
// device_id is reported at column 28, the closing quote of the second key. Empty input reports
// column 0, and the stray x after the closing brace and a space sits at column 37.
TEST(JsonRecord, RefusesWithTheReadersMessagesInDocumentOrder) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {"{}", "missing field `device_id` at line 1 column 2"},
        {R"({"device_id":"d"})", "missing field `device_name` at line 1 column 17"},
        {R"({"device_id":"d","device_id":"e"})", "duplicate field `device_id` at line 1 column 28"},
        {R"({"device_id":5})", "invalid type: integer `5`, expected a string at line 1 column 14"},
        {R"({"device_id":null})",
         "invalid type: unit value, expected a string at line 1 column 17"},
        {R"({"device_id":[1]})", "invalid type: sequence, expected a string at line 1 column 13"},
        {R"({"device_id":"d","device_name":"n","pairing_password":{"salt":"s"}})",
         "missing field `hash` at line 1 column 66"},
        {R"({"device_id":"d","device_name":"n","pairing_password":7})",
         "invalid type: integer `7`, expected struct PasswordRecord at line 1 column 55"},
        {R"({"device_id":"d","device_name":"n","paired":{}})",
         "invalid type: map, expected a sequence at line 1 column 44"},
        {R"({"device_id":"d","device_name":"n","paired":[{"device_id":"p","name":"n","pubkey_b64":"k","paired_at":1.0}]})",
         "invalid type: floating point `1.0`, expected i64 at line 1 column 105"},
        {R"({"device_id":"d","device_name":"n","tags":["a",3]})",
         "invalid type: integer `3`, expected a string at line 1 column 48"},
        {R"({"device_id":"d","device_name":"n","update_last_check_ms":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 77"},
        {R"({"device_id":"d","device_name":"n","static_secret_b64":null})",
         "invalid type: unit value, expected a string at line 1 column 59"},
        {R"(["d"])",
         "invalid length 1, expected struct StoreData with 7 elements at line 1 column 5"},
        {R"(["d","n",null,"",[],[],0,1])",
         "invalid length 8, expected fewer elements in array at line 1 column 27"},
        {"7", "invalid type: integer `7`, expected struct StoreData at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct StoreData at line 1 column 3"},
        {R"({"device_id":"d","device_name":"n"} x)", "trailing characters at line 1 column 37"},
        {"", "EOF while parsing a value at line 1 column 0"},
        // The first offending value wins over a missing field reported at the end.
        {R"({"x":{"y":[}, "device_id":1})", "expected value at line 1 column 12"},
    };
    // Streaming c.text names the failing input when a message differs.
    for (const auto& c : cases)
        EXPECT_EQ(text_error(c.text), c.message) << c.text;
}

// Each case tests one member against the range of its C++ type: u8 for v, u64 for ts, i32 for x,
// u16 for port and u32 for steps. Out-of-range integers are invalid values. Non-integers such as
// 1.0 or 1e2 are invalid types even where the value would fit. A literal past the u64 range is
// read as a float.
TEST(JsonRecord, IntegerEdgesFollowTheMemberType) {
    struct Case {
        std::string_view members;
        std::string_view message;  // empty when accepted
    };
    const Case cases[] = {
        {R"("v":255)", ""},
        {R"("v":256)", "invalid value: integer `256`, expected u8"},
        {R"("v":-1)", "invalid value: integer `-1`, expected u8"},
        // "-0" is the float -0.0, for signed and unsigned members alike.
        {R"("v":-0)", "invalid type: floating point `-0.0`, expected u8"},
        {R"("x":-0)", "invalid type: floating point `-0.0`, expected i32"},
        {R"("x":-0.0)", "invalid type: floating point `-0.0`, expected i32"},
        {R"("v":1.0)", "invalid type: floating point `1.0`, expected u8"},
        {R"("v":1e2)", "invalid type: floating point `100.0`, expected u8"},
        {R"("v":"1")", "invalid type: string \"1\", expected u8"},
        {R"("ts":18446744073709551615)", ""},
        {R"("ts":18446744073709551616)",
         "invalid type: floating point `18446744073709551616.0`, expected u64"},
        {R"("ts":-1)", "invalid value: integer `-1`, expected u64"},
        {R"("x":2147483647)", ""},
        {R"("x":-2147483648)", ""},
        {R"("x":2147483648)", "invalid value: integer `2147483648`, expected i32"},
        {R"("x":-2147483649)", "invalid value: integer `-2147483649`, expected i32"},
        {R"("port":65536)", "invalid value: integer `65536`, expected u16"},
        {R"("steps":4294967295)", ""},
        {R"("steps":4294967296)", "invalid value: integer `4294967296`, expected u32"},
        {R"("steps":null)", ""},
        {R"("task_id":null)", ""},
        {R"("type":"Ping")",
         "unknown variant `Ping`, expected one of `ping`, `task.step`, `action.result`"},
        {R"("type":5)", "invalid type: integer `5`, expected string or map"},
        {R"("payload":{"a":[1,{"b":null}],"a":2})", ""},
    };
    // Wraps the case's members in an object and appends the required v, ts and type unless the
    // case already names that key, so each case differs from a valid frame in one member. Example:
    // "v":256 becomes {"v":256,"ts":2,"type":"ping"}, and "x":-0 becomes
    // {"x":-0,"v":1,"ts":2,"type":"ping"}.
    for (const auto& c : cases) {
        std::string text = "{" + std::string(c.members);
        for (std::string_view base : {R"("v":1)", R"("ts":2)", R"("type":"ping")"}) {
            // The comparison includes the quotes and colon, such as "ts":, so only an exact key
            // suppresses the base member.
            if (!c.members.starts_with(base.substr(0, base.find(':') + 1))) {
                text += ",";
                text += base;
            }
        }
        text += "}";
        std::string got = frame_error(text);
        if (c.message.empty()) {
            EXPECT_EQ(got, "<ok>") << text;
        } else {
            // Only the message prefix is compared, because the column depends on where the member
            // lands in the built text; the next check still requires some position.
            EXPECT_TRUE(got.starts_with(c.message)) << text << " -> " << got;
            EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
        }
    }
}

// steps is empty, so skip_if_absent omits it, while the empty task_id still appears as null. The
// payload was built with "b" before "a" yet writes as {"a":true,"b":1}, because a Value object
// keeps its keys sorted; only the record's own fields follow declared order.
TEST(JsonRecord, WritesEveryFieldInDeclaredOrder) {
    Frame frame{.v = 1,
                .ts = 5,
                .type = Kind::ActionResult,
                .payload = Value(Object{{"b", 1}, {"a", true}})};
    EXPECT_EQ(
        frame_schema().to_string(frame),
        R"({"v":1,"ts":5,"type":"action.result","task_id":null,"payload":{"a":true,"b":1},"x":0,"port":0})");
    frame.steps = 3;
    frame.task_id = "t";
    // With both optionals set, the written text must read back to an equal frame.
    auto back = frame_schema().from_text(frame_schema().to_string(frame));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, frame);

    // Pretty output indents by two spaces, puts ": " after keys, writes defaulted members
    // explicitly and escapes the quotes inside the name.
    StoreData data{
        .device_id = "d", .device_name = "n", .paired = {{"p", "Phone \"1\"", "k", 9, "phone"}}};
    EXPECT_EQ(store_data_schema().to_pretty_string(data), R"({
  "device_id": "d",
  "device_name": "n",
  "pairing_password": null,
  "static_secret_b64": "",
  "paired": [
    {
      "device_id": "p",
      "name": "Phone \"1\"",
      "pubkey_b64": "k",
      "paired_at": 9,
      "device_type": "phone"
    }
  ],
  "tags": [],
  "update_last_check_ms": 0
})");
    // As a value, objects sort their keys.
    EXPECT_EQ(
        to_string(store_data_schema().to_value(data)),
        R"({"device_id":"d","device_name":"n","paired":[{"device_id":"p","device_type":"phone","name":"Phone \"1\"","paired_at":9,"pubkey_b64":"k"}],"pairing_password":null,"static_secret_b64":"","tags":[],"update_last_check_ms":0})");
    // Going through a Value loses the declared order but not the content, so reading it back still
    // yields an equal record.
    auto round = store_data_schema().from_value(store_data_schema().to_value(data));
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, data);
}

// A parsed Value carries no source positions, so these messages end without a line and column. The
// unknown "zz" is skipped, null steps reads as empty, and the absent task_id defaults.
TEST(JsonRecord, ReadsFromParsedValuesWithoutPositions) {
    auto value = parse(R"({"v":2,"ts":1,"type":"task.step","payload":[1],"zz":0,"steps":null})");
    ASSERT_TRUE(value);
    auto frame = frame_schema().from_value(*value);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->type, Kind::TaskStep);
    EXPECT_EQ(frame->payload, Value(Array{Value(1)}));

    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {R"({"ts":1,"type":"ping"})", "missing field `v`"},
        {R"({"v":300,"ts":1,"type":"ping"})", "invalid value: integer `300`, expected u8"},
        // Members come in ascending key order, so "ts" is judged before "v".
        {R"({"v":-1,"ts":"x","type":"ping"})", "invalid type: string \"x\", expected u64"},
        {R"([1,2,"pong"])",
         "unknown variant `pong`, expected one of `ping`, `task.step`, `action.result`"},
        {R"([1,2])", "invalid length 2, expected struct Frame with 8 elements"},
        {"null", "invalid type: unit value, expected struct Frame"},
    };
    // Asserting on the parse keeps JSON syntax failures apart from the schema errors under test.
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        auto r = frame_schema().from_value(*v);
        EXPECT_EQ(r ? "<ok>" : r.error(), c.message) << c.text;
    }
}

// The extra key "x" inside repeat is accepted on read and dropped on write.
TEST(JsonRecord, CustomMembersReadTheWholeValue) {
    auto s = schedule_schema().from_text(R"({"repeat":{"every":5,"x":[1]},"id":"a"})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->repeat.every, 5u);
    EXPECT_EQ(schedule_schema().to_string(*s), R"({"id":"a","repeat":{"every":5}})");
    auto bad = schedule_schema().from_text("{\"id\":\"a\",\n\"repeat\":{\"every\":5000}}");
    EXPECT_EQ(bad.error(),
              "invalid value: integer `5000`, expected at most 1000 at line 2 column 23");
    // minutes_from_value's object check refuses the string, reported at column 26, the closing
    // quote of "daily".
    EXPECT_EQ(schedule_schema().from_text(R"({"id":"a","repeat":"daily"})").error(),
              "invalid type: string \"daily\", expected struct Minutes at line 1 column 26");
}

// Depth is limited even while skipping an unknown key. The prefix up to "junk": is 42 characters,
// so column 169 falls on the 127th bracket. The same limit holds for an any-typed payload and for
// the JSON5 reader.
TEST(JsonRecord, DeepNestingIsRefusedInsideRecords) {
    std::string skipped =
        R"({"device_id":"d","device_name":"n","junk":)" + std::string(100000, '[');
    EXPECT_EQ(text_error(skipped), "nesting too deep at line 1 column 169");
    std::string any = R"({"v":1,"ts":2,"type":"ping","payload":)" + std::string(100000, '[');
    EXPECT_TRUE(frame_error(any).starts_with("nesting too deep at line 1 column "));
    std::string json5 = R"({v:1,ts:2,type:'ping',payload:)" + std::string(100000, '[');
    EXPECT_TRUE(frame_schema().from_json5(json5).error().starts_with("nesting too deep at line 1"));
}

// The JSON5 reader accepts unquoted keys, single-quoted strings, hex numbers (0x10 reads as 16),
// line comments and trailing commas. It keeps the same duplicate, missing-field and type rules,
// reporting the second v at column 13.
TEST(JsonRecord, Json5ReadingRefusesDuplicatesToo) {
    auto frame =
        frame_schema().from_json5("{v: 1, ts: 0x10, type: 'task.step', // note\n payload: [1,],}");
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->ts, 16u);
    EXPECT_EQ(frame_schema().from_json5("{v:1, ts:2, v:3, type:'ping'}").error(),
              "duplicate field `v` at line 1 column 13");
    // The missing type is reported at column 11, the closing brace of {v:1, ts:2}.
    EXPECT_EQ(frame_schema().from_json5("{v:1, ts:2}").error(),
              "missing field `type` at line 1 column 11");
    EXPECT_EQ(frame_schema().from_json5("{v:1.5, ts:2}").error(),
              "invalid type: floating point `1.5`, expected u8 at line 1 column 6");
}

}  // namespace
}  // namespace yelt::json
