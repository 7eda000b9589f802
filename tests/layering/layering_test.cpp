// Every include of one of our folders must respect the layers: a library uses only lower layers,
// and peers in a layer never include each other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The library folder of a path relative to src/ ("platform/linux/x.cpp" -> "platform/linux").
std::string folder_of(const std::string& rel) {
    for (const char* nested : {"platform/linux", "app/state"}) {
        if (rel.rfind(std::string(nested) + "/", 0) == 0) return nested;
    }
    auto slash = rel.find('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}

const std::map<std::string, int> kLayer = {
    {"common", 0},     {"platform", 1}, {"ui", 1},    {"store", 2},          {"providers", 2},
    {"desktop_io", 2}, {"link", 3},     {"brain", 4}, {"scheduler", 5},      {"update", 5},
    {"app/state", 6},  {"commands", 6}, {"app", 7},   {"platform/linux", 7},
};

bool allowed(const std::string& from, const std::string& to) {
    if (from == to) return true;
    if (from == "app") return true;  // the composition root wires everything
    if (from == "commands" && to == "app/state") return true;
    if (from == "platform/linux") return kLayer.at(to) <= 1;
    return kLayer.at(to) < kLayer.at(from);
}

}  // namespace

TEST(Layering, IncludesRespectTheLayers) {
    const fs::path src = fs::path(YELT_SOURCE_DIR) / "src";
    const std::regex include_re(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::string> violations;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".hpp") continue;
        ++files;
        const std::string rel = fs::relative(entry.path(), src).generic_string();
        const std::string from = folder_of(rel);
        if (!kLayer.count(from)) continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, include_re)) continue;
            const std::string to = folder_of(m[1].str());
            if (!kLayer.count(to)) continue;  // a generated or same-folder header
            if (!allowed(from, to)) violations.push_back(rel + " includes " + m[1].str());
        }
    }
    EXPECT_GT(files, 0u);
    EXPECT_TRUE(violations.empty()) << [&] {
        std::string all;
        for (auto& v : violations)
            all += v + "\n";
        return all;
    }();
}

TEST(Layering, ThirdPartyHeavyHeadersStayOutOfHeaders) {
    // Asio, Beast and nlohmann are expensive to compile: headers may only name the light Asio
    // pieces.
    const fs::path src = fs::path(YELT_SOURCE_DIR) / "src";
    const std::regex heavy(
        R"re(#\s*include\s*<(nlohmann/|boost/beast|boost/asio\.hpp|boost/asio/(ip|ssl|io_context|steady_timer|experimental)))re");
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".hpp") continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            if (std::regex_search(line, heavy))
                found.push_back(fs::relative(entry.path(), src).generic_string() + ": " + line);
        }
    }
    EXPECT_TRUE(found.empty()) << (found.empty() ? "" : found.front());
}
