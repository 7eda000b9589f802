#pragma once
// The reference reading of strict JSON for the differential fuzzing of the project's reader:
// nlohmann's SAX parser, with its events placed in the text and its errors worded as the reader
// words them. Built into the fuzz harness only.

#include <string_view>

#include "common/json_sink.hpp"

namespace yelt::fuzz {

// Gives `sink` the events and the syntax error that json::detail::drive_strict should give.
void drive_reference(std::string_view text, json::detail::Sink& sink);

}  // namespace yelt::fuzz
