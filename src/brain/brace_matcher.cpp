/*
 * Precomputes brace matching for every position of a text, in each of three scanning states:
 * outside a string, inside one, or just after a backslash. For each node it records the first
 * unmatched closing brace reached from there, a nesting depth, and whether a quote or slash
 * outside a string was met. Node (p, s) lives at index 3*p+s, and the extra row at p = text.size()
 * is the end of text.
 */
#include "brain/brace_matcher.hpp"

#include <algorithm>

namespace yelt::brain {

BraceMatcher::BraceMatcher(std::string_view text)
    : close_(3 * (text.size() + 1), kNone),
      depth_(3 * (text.size() + 1), 0),
      quirky_(3 * (text.size() + 1), false) {
    auto index = [](std::size_t p, State s) { return 3 * p + s; };
    // Node (p, s) continues at `next`: it inherits everything from there.
    auto follow = [&](std::size_t p, State s, std::size_t next) {
        close_[index(p, s)] = close_[next];
        depth_[index(p, s)] = depth_[next];
        quirky_[index(p, s)] = quirky_[next];
    };
    // Walking backwards means every node's successor is already filled when the node itself is
    // computed.
    for (std::size_t p = text.size(); p-- > 0;) {
        char c = text[p];
        // Outside a string.
        if (c == '"') {
            follow(p, kOut, index(p + 1, kIn));
        } else if (c == '{') {
            std::uint32_t inner = at(p + 1, kOut);
            if (inner == kNone) {
                close_[index(p, kOut)] = kNone;
            } else {
                // After the object's closing brace, scanning continues outside a string, so this
                // node's close and depth come from there.
                std::size_t after = index(inner + 1, kOut);
                std::size_t inside = index(p + 1, kOut);
                close_[index(p, kOut)] = close_[after];
                // The depth is capped at 255 to fit a byte. For "{{}}", the outer brace gets 1 + 1
                // = 2 and its close stays kNone.
                int nested = std::min(255, 1 + int{depth_[inside]});
                if (quirky_[inside]) {
                    // The walk meets a quirk inside this object: its depth is counted up to there.
                    depth_[index(p, kOut)] = static_cast<std::uint8_t>(nested);
                    quirky_[index(p, kOut)] = true;
                } else {
                    depth_[index(p, kOut)] =
                        static_cast<std::uint8_t>(std::max(nested, int{depth_[after]}));
                    quirky_[index(p, kOut)] = quirky_[after];
                }
            }
        } else if (c == '}') {
            close_[index(p, kOut)] = static_cast<std::uint32_t>(p);
        } else {
            follow(p, kOut, index(p + 1, kOut));
            // An apostrophe or slash outside a string resets the depth to 0 and marks the node, so
            // enclosing objects count depth only up to it.
            if (c == '\'' || c == '/') {
                depth_[index(p, kOut)] = 0;
                quirky_[index(p, kOut)] = true;
            }
        }
        // Inside a string.
        if (c == '\\') {
            // The escape state covers exactly one character and then returns inside the string, so
            // an escaped quote does not end the string.
            follow(p, kIn, index(p + 1, kEscape));
        } else if (c == '"') {
            follow(p, kIn, index(p + 1, kOut));
        } else {
            follow(p, kIn, index(p + 1, kIn));
        }
        follow(p, kEscape, index(p + 1, kIn));
    }
}

}  // namespace yelt::brain
