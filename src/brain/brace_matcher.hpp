#pragma once
// Finds, in one backward pass, the closing brace of every '{' of a text as a scan starting at that
// '{' finds it (braces counted outside double-quoted strings), so that trying every '{' of a model
// reply in turn stays linear in the reply.

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace yelt::brain {

// For every '{' of the text, the position of the brace that closes it when scanning starts there
// (what extract_json_object finds), computed for all of them in one backward pass.
//
// A scan is a walk over (position, state) with state outside a string, inside one, or just after
// a backslash inside one; scans from different starts that meet in the same state go on together.
// close[p][s] is where a scan entering p in state s first meets an unmatched '}' outside strings:
// a '{' there is skipped by jumping past its own closing brace.
class BraceMatcher {
  public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    explicit BraceMatcher(std::string_view text);

    // The closing brace of the object that starts with the '{' at `open`, or kNone.
    [[nodiscard]] std::uint32_t closing(std::size_t open) const { return at(open + 1, kOut); }

    // True when the object at `open` (which has a closing brace) nests more than `max_depth`
    // braces outside strings before the first single quote or slash outside double-quoted
    // strings: up to that byte every JSON or JSON5 reader sees exactly these braces as structure,
    // so none with that depth limit can accept it. Deeper limits than 254 are not told apart.
    [[nodiscard]] bool too_deep(std::size_t open, std::size_t max_depth) const {
        return 1 + std::size_t{depth_[3 * (open + 1) + kOut]} > max_depth;
    }

  private:
    enum State : std::size_t { kOut = 0, kIn = 1, kEscape = 2 };
    [[nodiscard]] std::uint32_t at(std::size_t p, State s) const { return close_[3 * p + s]; }
    void set(std::size_t p, State s, std::uint32_t v) { close_[3 * p + s] = v; }

    std::vector<std::uint32_t> close_;
    // Along the same walk up to the unmatched '}': the most braces open at once before the first
    // single quote or slash outside double-quoted strings (saturating at 255), and whether such a
    // quote or slash appears.
    std::vector<std::uint8_t> depth_;
    std::vector<bool> quirky_;
};

}  // namespace yelt::brain
