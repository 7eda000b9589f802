// The compiled-in page table: lookups, fall-backs, policy, and agreement with the built page
// folder.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ui/asset_table.hpp"
#include "ui/compiled_page.hpp"

namespace yelt::ui {
namespace {

namespace fs = std::filesystem;

const fs::path kDist = fs::path(YELT_BINARY_DIR) / "src/ui/dist";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Every quoted or bracketed reference in `text` that starts with `prefix` and ends with `suffix`.
std::vector<std::string> references(const std::string& text, std::string_view prefix,
                                    std::string_view suffix) {
    std::vector<std::string> found;
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        auto end = text.find_first_of("\")'", at);
        if (end == std::string::npos) break;
        std::string ref = text.substr(at, end - at);
        if (ref.ends_with(suffix)) found.push_back(ref);
    }
    return found;
}

// A content-hashed name: the stem, a dash, eight base64url characters, the extension.
bool is_hashed(std::string_view path, std::string_view stem, std::string_view ext) {
    if (!path.starts_with(stem) || !path.ends_with(ext)) return false;
    auto hash = path.substr(stem.size(), path.size() - stem.size() - ext.size());
    return hash.size() == 9 && hash[0] == '-' &&
           hash.substr(1).find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
               std::string_view::npos;
}

// The path of the page script, as index.html refers to it.
std::string script_path() {
    auto html = compiled_asset_table().get("/index.html");
    EXPECT_TRUE(html);
    auto scripts = references(text_of(*html), "/assets/index-", ".js");
    EXPECT_EQ(scripts.size(), 1u);
    return scripts.empty() ? "" : scripts[0];
}

TEST(AssetTable, EveryEntryExpandsToTheBuiltFileWithItsMime) {
    const AssetTable& table = compiled_asset_table();
    ASSERT_GE(table.entries().size(), 9u);  // page, script, style sheet and six font subsets
    for (const AssetRecord& record : table.entries()) {
        SCOPED_TRACE(std::string(record.path));
        ASSERT_EQ(table.find(record.path), &record);
        auto bytes = table.get(record.path);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), record.expanded_size);
        EXPECT_EQ(text_of(*bytes), read_file(kDist / std::string(record.path).substr(1)));
        EXPECT_FALSE(record.mime.empty());
    }
}

TEST(AssetTable, HashedScriptAndStyleAreReferencedByThePage) {
    const AssetTable& table = compiled_asset_table();
    std::string script = script_path();
    EXPECT_TRUE(is_hashed(script, "/assets/index", ".js")) << script;
    auto served = table.serve(script);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->path, script);
    EXPECT_EQ(served->mime, "text/javascript");
    EXPECT_TRUE(served->csp.empty());
    EXPECT_EQ(text_of(served->bytes), read_file(kDist / script.substr(1)));

    std::string html = text_of(*table.get("/index.html"));
    auto sheets = references(html, "/assets/index-", ".css");
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_TRUE(is_hashed(sheets[0], "/assets/index", ".css")) << sheets[0];
    auto css = table.serve(sheets[0]);
    ASSERT_TRUE(css);
    EXPECT_EQ(css->mime, "text/css");
    // Every font the sheet names is in the table, as a file.
    std::string sheet = text_of(css->bytes);
    auto fonts = references(sheet, "/assets/manrope-", ".woff2");
    EXPECT_EQ(fonts.size(), 6u);
    for (const std::string& path : fonts) {
        const AssetRecord* record = table.find(path);
        ASSERT_NE(record, nullptr) << path;
        EXPECT_EQ(record->mime, "font/woff2");
        EXPECT_TRUE(is_hashed(path, path.substr(0, path.size() - 15), ".woff2")) << path;
    }
    EXPECT_EQ(sheet.find("data:font"), std::string::npos);
    // The page asks for its Latin face up front, one that the sheet names.
    auto preloaded = references(html, "/assets/manrope-", ".woff2");
    ASSERT_EQ(preloaded.size(), 1u);
    EXPECT_TRUE(preloaded[0].starts_with("/assets/manrope-latin-wght-normal-")) << preloaded[0];
    EXPECT_NE(std::find(fonts.begin(), fonts.end(), preloaded[0]), fonts.end());
    EXPECT_NE(html.find("rel=\"preload\" href=\"" + preloaded[0] + "\" as=\"font\""),
              std::string::npos);
}

// The window's first frame comes before the page's script runs: every named icon and product mark
// of the markup is drawn into it already.
TEST(AssetTable, ThePagesIconsAndMarksAreInItsMarkup) {
    const std::string html = text_of(*compiled_asset_table().get("/index.html"));
    int filled = 0;
    for (std::string_view needle : {"data-icon=\"", "product-mark\""}) {
        for (auto at = html.find(needle); at != std::string::npos; at = html.find(needle, at + 1)) {
            const auto content = html.find('>', at) + 1;
            SCOPED_TRACE(html.substr(at, 40));
            EXPECT_EQ(html.compare(content, 4, "<svg"), 0);
            ++filled;
        }
    }
    EXPECT_GE(filled, 10);
}

TEST(AssetTable, FallBacksEndAtTheIndexPage) {
    const AssetTable& table = compiled_asset_table();
    const std::string index = text_of(*table.get("/index.html"));
    struct Case {
        const char* request;
        const char* answered_by;
    };
    for (auto [request, answered_by] : {
             Case{"/", "/index.html"},
             Case{"", "/index.html"},
             Case{"/index", "/index.html"},
             Case{"/no/such/page", "/index.html"},
             Case{"/assets/missing.js", "/index.html"},
             Case{"/INDEX.HTML", "/index.html"},
         }) {
        SCOPED_TRACE(request);
        auto served = table.serve(request);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->path, answered_by);
        EXPECT_EQ(served->mime, "text/html");
        EXPECT_EQ(served->csp, kContentSecurityPolicy);
        EXPECT_EQ(text_of(served->bytes), index);
    }
    EXPECT_FALSE(table.get("/"));
    EXPECT_FALSE(table.get("/no/such/page"));
    EXPECT_TRUE(table.csp_hashes("/index.html").empty());
}

// A hand-made table: one slot, so every path hashes to the one record and only the exact path
// matches.
std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(
        BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

TEST(AssetTable, CorruptOrMisSizedEntriesAreNotServed) {
    const std::string html = "<!doctype html><title>t</title>";
    auto good = compress(html);
    auto truncated = std::vector<std::uint8_t>(good.begin(), good.end() - 2);
    const std::int16_t one_slot[] = {0};
    for (auto [bytes, size] : {std::pair{truncated, html.size()}, std::pair{good, html.size() - 1},
                               std::pair{good, html.size() + 1}}) {
        const AssetRecord records[] = {{"/index.html", "text/html", bytes, size}};
        AssetTable table(records, one_slot, 0, {}, {});
        EXPECT_FALSE(table.get("/index.html"));
        EXPECT_FALSE(table.serve("/"));
    }
    const AssetRecord records[] = {{"/index.html", "text/html", good, html.size()}};
    AssetTable table(records, one_slot, 0, {}, {});
    EXPECT_EQ(text_of(*table.get("/index.html")), html);
    EXPECT_EQ(table.find("/index.htm"), nullptr);
}

TEST(AssetTable, HashesJoinThePolicyAsScriptSources) {
    auto body = compress("x");
    const std::int16_t one_slot[] = {0};
    const AssetRecord records[] = {{"/index.html", "text/html", body, 1}};
    const std::string_view every_page[] = {"'sha256-AAA='"};
    const std::string_view index_only[] = {"'sha256-BBB='"};
    const PageCspHashes pages[] = {{"/index.html", index_only}, {"/other.html", every_page}};
    AssetTable table(records, one_slot, 0, every_page, pages);
    EXPECT_EQ(
        table.content_security_policy("/index.html"),
        std::string(kContentSecurityPolicy) + "; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
    EXPECT_EQ(table.serve("/")->csp, table.content_security_policy("/index.html"));
}

}  // namespace
}  // namespace yelt::ui

namespace yelt::ui {
namespace {

// Content-hashed names can differ only in letters a case apart ('A' and 'a' are 32 apart): the
// seed search must still be able to give them slots of their own in a power-of-two table.
TEST(AssetTable, NamesACaseApartCanBeSeparated) {
    constexpr std::string_view a = "/assets/index-AbCdEfGh.js";
    constexpr std::string_view b = "/assets/index-aBcDeFgH.js";
    bool separated = false;
    for (std::uint32_t seed = 0; seed < 64 && !separated; ++seed)
        separated = asset_path_hash(seed, a) % 32 != asset_path_hash(seed, b) % 32;
    EXPECT_TRUE(separated);
}

}  // namespace
}  // namespace yelt::ui
