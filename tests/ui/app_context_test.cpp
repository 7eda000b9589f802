// The compiled-in configuration as the shell and start-up read it.
#include <gtest/gtest.h>

#include "ui/app_context.hpp"

namespace yelt::ui {
namespace {

// Every field is pinned to a literal, so a change to the compiled configuration must be matched
// here.
TEST(AppContext, CarriesTheFixedConfiguration) {
    auto context = app_context(compiled_asset_table());
    ASSERT_TRUE(context) << context.error();
    const AppConfig& config = *context->config;
    EXPECT_EQ(config.identifier, "com.yelt.desktop");
    EXPECT_EQ(config.product_name, "Pelora");
    EXPECT_EQ(config.content_security_policy, kContentSecurityPolicy);
    EXPECT_EQ(context->package.name, "Pelora");
    EXPECT_EQ(context->package.version.major, 0u);
    EXPECT_EQ(context->package.version.minor, 1u);
    EXPECT_EQ(context->package.version.patch, 0u);
    EXPECT_EQ(config.version, "0.1.0");
    // The comparison is by address: the context points at the very table passed in.
    EXPECT_EQ(context->assets, &compiled_asset_table());

    ASSERT_EQ(config.windows.size(), 1u);
    const WindowConfig& main = config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Pelora");
    EXPECT_EQ(main.width, 600);
    EXPECT_EQ(main.height, 840);
    EXPECT_EQ(main.min_width, 460);
    EXPECT_EQ(main.min_height, 600);
    EXPECT_EQ(main.max_width, 780);
    EXPECT_FALSE(main.max_height);
    EXPECT_TRUE(main.transparent);
    EXPECT_FALSE(main.decorations);
    EXPECT_TRUE(main.always_on_top);
    EXPECT_TRUE(main.center);
    // The page name has no leading slash, so one is added before looking it up in the table.
    EXPECT_TRUE(compiled_asset_table().get("/" + std::string(main.page)));

    ASSERT_EQ(context->capability.windows.size(), 1u);
    EXPECT_EQ(context->capability.windows[0], "main");
    ASSERT_EQ(context->capability.permissions.size(), 1u);
    EXPECT_EQ(context->capability.permissions[0], "core:default");

    EXPECT_EQ(context->default_window_icon.width, 16u);
    EXPECT_EQ(context->default_window_icon.height, 16u);
    // 16 × 16 pixels at four bytes each (RGBA) make 1024 bytes.
    EXPECT_EQ(context->default_window_icon.rgba.size(), 1024u);
}

TEST(AppContext, FailsWithoutThePage) {
    // This table has no records, so the page lookup cannot succeed and app_context must return an
    // error instead of a context.
    const std::int16_t no_slots[] = {-1};
    AssetTable empty({}, no_slots, 0, {}, {});
    auto context = app_context(empty);
    ASSERT_FALSE(context);
    // The error text names the missing page path exactly.
    EXPECT_EQ(context.error(), "the page /index.html is not in the asset table");
}

}  // namespace
}  // namespace yelt::ui
