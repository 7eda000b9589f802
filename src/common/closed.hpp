#pragma once
// What a channel's receive yields instead of a value once no value can come any more.

namespace yelt::async {

struct Closed {
    friend bool operator==(Closed, Closed) = default;
};

}  // namespace yelt::async
