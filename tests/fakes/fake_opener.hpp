#pragma once
// Records what was opened; fails with `error` when set.

#include <vector>

#include "platform/opener.hpp"

namespace yelt::fakes {

class FakeOpener final : public platform::Opener {
  public:
    std::expected<void, std::string> open(std::string_view query) override {
        opened.emplace_back(query);
        if (!error.empty()) return std::unexpected(error);
        return {};
    }
    std::string error;
    std::vector<std::string> opened;
};

}  // namespace yelt::fakes
