#pragma once
// The device-list broadcast that follows every change of the connected devices.

namespace yelt::link {

class LinkState;

// Tells the page and every connected device the current device list. Never waits.
void push_roster(LinkState& link);

}  // namespace yelt::link
