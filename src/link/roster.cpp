#include "link/roster.hpp"

namespace yelt::link {

// The roster's frames and page event come with the link server; until then nobody listens.
void push_roster(LinkState& /*link*/) {}

}  // namespace yelt::link
