#pragma once
// A received-files folder chosen by the test.

#include "platform/known_folders.hpp"

namespace yelt::fakes {

class FakeKnownFolders final : public platform::KnownFolders {
  public:
    std::expected<std::filesystem::path, std::string> received_files_dir() override {
        return folder;
    }
    std::filesystem::path folder;
};

}  // namespace yelt::fakes
