// The header lines handed to curl: each reads as zeros before its memory is given back, the
// provider's key among them, whatever the lines' lengths.

#include "providers/header_list.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace yelt::providers {
namespace {

TEST(HeaderListTest, EveryLineIsWipedBeforeItIsFreed) {
    const std::vector<std::string> lines = {"Authorization: Bearer  sk-test-0123456789 ",
                                            "Content-Type: application/json", "X-Empty;",
                                            "Expect:", ""};
    std::vector<std::string> wiped;
    {
        HeaderList list(
            [&wiped](std::span<const char> line) { wiped.emplace_back(line.begin(), line.end()); });
        for (const auto& line : lines)
            ASSERT_TRUE(list.append(line.c_str()));
        ASSERT_NE(list.get(), nullptr);
        EXPECT_TRUE(wiped.empty()) << "nothing is wiped while curl may still read the lines";
    }
    ASSERT_EQ(wiped.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(wiped[i], std::string(lines[i].size(), '\0')) << lines[i];
}

}  // namespace
}  // namespace yelt::providers
