// The model reply parser with action reading and validation. Properties: an action it returns
// passes validation, reads back from its own JSON form unchanged, and the reply that is only that
// JSON form parses to the same action; the error of a refused reply is never empty.

#include <cstdint>
#include <string>

#include "brain/action_validation.hpp"
#include "brain/reply_parser.hpp"
#include "common/json_writer.hpp"
#include "desktop_io/action.hpp"
#include "desktop_io/action_reader.hpp"
#include "driver/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace yelt;
    const std::string_view reply = fuzz::as_text(data, size);
    auto parsed = brain::parse_model_reply(reply);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().empty(), reply);
        return 0;
    }
    const desktop_io::Action& action = parsed->action;
    FUZZ_CHECK(brain::validate_action(action).has_value(), reply);

    const json::Value value = desktop_io::action_to_value(action);
    const std::string written = json::to_string(value);
    const json::Value* kind = value.find("kind");
    FUZZ_CHECK(kind && kind->as_string() && *kind->as_string() == desktop_io::action_name(action),
               written);

    auto read = desktop_io::action_from_json(value);
    FUZZ_CHECK(read && json::to_string(desktop_io::action_to_value(*read)) == written, written);

    // What the parser gave, given back to it alone, is the same action.
    auto again = brain::parse_model_reply(written);
    FUZZ_CHECK(again.has_value(), written + " -> " + (again ? "" : again.error()));
    FUZZ_CHECK(json::to_string(desktop_io::action_to_value(again->action)) == written, written);
    return 0;
}
