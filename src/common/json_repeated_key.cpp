#include "common/json_repeated_key.hpp"

#include <set>

#include "common/json_sink.hpp"

namespace yelt::json {
namespace {

class RepeatedKeyFinder final : public detail::ShapeSink {
  public:
    bool key(std::string& k) override {
        // Read on to the end: a text that is not strict JSON reports nothing.
        Frame& top = frames_.back();
        if (!top.keys.insert(k).second) {
            RepeatedKey found;
            for (std::size_t i = 0; i + 1 < frames_.size(); ++i)
                found.path.push_back(frames_[i].member);
            found.key = k;
            found_.push_back(std::move(found));
        }
        top.member = k;
        return true;
    }
    void syntax_error(const detail::SyntaxError&) override { failed_ = true; }

    std::vector<RepeatedKey> result() {
        if (failed_) return {};
        return std::move(found_);
    }

  private:
    struct Frame {
        bool object = false;
        std::size_t index = 0;  // of the next array element
        std::string member;     // the member or element being read
        std::set<std::string> keys;
    };

    // A value (a scalar, or a container just opened) takes its place in the enclosing array.
    void place_in_array() {
        if (frames_.empty() || frames_.back().object) return;
        Frame& top = frames_.back();
        top.member = std::to_string(top.index++);
    }
    bool scalar() override {
        place_in_array();
        return true;
    }
    bool open(bool object) override {
        place_in_array();
        frames_.push_back(Frame{.object = object});
        return true;
    }
    bool close() override {
        frames_.pop_back();
        return true;
    }

    std::vector<Frame> frames_;
    std::vector<RepeatedKey> found_;
    bool failed_ = false;
};

}  // namespace

std::vector<RepeatedKey> find_repeated_keys(std::string_view text) {
    RepeatedKeyFinder finder;
    detail::drive_strict(text, finder);
    return finder.result();
}

std::optional<RepeatedKey> find_repeated_key(std::string_view text) {
    std::vector<RepeatedKey> found = find_repeated_keys(text);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

}  // namespace yelt::json
