#include "common/log.hpp"

namespace yelt::log {

// Until the pipeline is started every event is discarded.
bool enabled(Level, std::string_view) { return false; }

void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}

}  // namespace yelt::log
