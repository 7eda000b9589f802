/*
 * Tests new_uuid_v4. Each id is 36 characters of lowercase hexadecimal, with hyphens at offsets 8,
 * 13, 18 and 23. The version digit at offset 14 is 4, and the variant digit at offset 19 is one of
 * 8, 9, a or b. Ids are checked to be distinct over 1000 calls in one thread and over 800 calls
 * spread across four threads.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace yelt::uuid {
namespace {

TEST(Uuid, VersionFourLowerCaseHyphenated) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_uuid_v4();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t at = 0; at < id.size(); ++at) {
            if (at == 8 || at == 13 || at == 18 || at == 23)
                ASSERT_EQ(id[at], '-') << id;
            else
                ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(id[at])) ||
                            (id[at] >= 'a' && id[at] <= 'f'))
                    << id;
        }
        EXPECT_EQ(id[14], '4') << id;                                                    // version
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;  // variant
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, DistinctAcrossThreads) {
    std::vector<std::vector<std::string>> drawn(4);
    std::vector<std::thread> threads;
    for (auto& list : drawn)
        threads.emplace_back([&list] {
            for (int i = 0; i < 200; ++i)
                list.push_back(new_uuid_v4());
        });
    for (auto& t : threads)
        t.join();
    std::set<std::string> all;
    for (const auto& list : drawn)
        all.insert(list.begin(), list.end());
    // Four threads each draw 200 ids; 800 distinct values means no thread repeated another's id.
    EXPECT_EQ(all.size(), 800u);
}

}  // namespace
}  // namespace yelt::uuid
