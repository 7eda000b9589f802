/*
 * Exercises the desktop file tools against a fresh temporary folder for each test. Each tool
 * returns either an ActionOutcome whose data is a JSON object or an error string, and the tests
 * read the fields of that object. The cases cover listing caps, fuzzy name search with skipped
 * folders and limits, read caps with binary detection, append versus replace, and refusal of
 * FIFOs, sockets and devices. A file shared by share_file is described by an OnDiskFile carrying
 * its MIME type.
 */
#include "desktop_io/file_tools.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

namespace yelt::desktop_io {
namespace {

namespace fs = std::filesystem;

class FileToolsTest : public ::testing::Test {
  protected:
    // mkdtemp replaces the X's in place and creates a uniquely named folder, so the pattern must
    // be a writable array.
    void SetUp() override {
        char pattern[] = "/tmp/yelt-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    // Removes the whole tree, including the FIFO, socket and links that some tests create.
    void TearDown() override { fs::remove_all(root_); }

    std::string path(const std::string& rel) const { return (root_ / rel).string(); }
    // Creates missing parents first. Binary mode keeps bytes such as NUL and 0xFF exactly.
    void write(const std::string& rel, const std::string& content) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel, std::ios::binary) << content;
    }
    // Dereferences without checking, so callers assert success first.
    static const json::Value& data(const std::expected<ActionOutcome, std::string>& outcome) {
        return *outcome->data;
    }

    fs::path root_;
};

TEST_F(FileToolsTest, ListDirCountsAllButListsTwoHundred) {
    for (int i = 0; i < 250; ++i)
        write("big/f" + std::to_string(i), "xyz");
    // 250 files are counted in total, but only 200 entries are returned, with truncated set.
    auto listed = list_dir(path("big"));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*data(listed).find("total"), json::Value(250));
    EXPECT_EQ(*data(listed).find("truncated"), json::Value(true));
    EXPECT_EQ(data(listed).find("entries")->as_array()->size(), 200u);
    EXPECT_EQ(*data(listed).find("path"), json::Value(path("big")));

    // An empty folder still reports all four fields, with a total of 0.
    fs::create_directory(root_ / "empty");
    auto empty = list_dir(path("empty"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(data(empty), (json::Object{{"entries", json::Array{}},
                                         {"path", path("empty")},
                                         {"total", 0},
                                         {"truncated", false}}));
}

TEST_F(FileToolsTest, ListDirEntriesAndLinks) {
    write("d/file.txt", "12345");
    fs::create_directory(root_ / "d/sub");
    fs::create_directory_symlink(root_ / "d/sub", root_ / "d/link");
    // A name with a byte that is not valid UTF-8.
    write("d/bad\xff", "");
    auto listed = list_dir(path("d"));
    ASSERT_TRUE(listed);
    std::map<std::string, json::Value> by_name;
    for (const auto& e : *data(listed).find("entries")->as_array()) {
        by_name[*e.find("name")->as_string()] = e;
    }
    // Four entries: the file, the folder, the link and the badly named file.
    ASSERT_EQ(by_name.size(), 4u);
    EXPECT_EQ(by_name["file.txt"],
              (json::Object{{"dir", false}, {"name", "file.txt"}, {"size", 5}}));
    EXPECT_EQ(by_name["sub"], (json::Object{{"dir", true}, {"name", "sub"}, {"size", nullptr}}));
    EXPECT_EQ(*by_name["link"].find("dir"), json::Value(false));  // a link is not a folder
    // The invalid byte in the name is listed as U+FFFD.
    EXPECT_TRUE(by_name.count("bad\xEF\xBF\xBD"));

    // A link to a folder is listed through, like the folder itself.
    EXPECT_TRUE(list_dir(path("d/link")));
    // A regular file and a missing path give the same not-a-directory error.
    for (const std::string& p : {path("d/file.txt"), path("missing")}) {
        auto failed = list_dir(p);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "'" + p + "' is not a directory");
    }
}

TEST_F(FileToolsTest, SearchMatchesTermsAsSubstringsOrSubsequences) {
    write("docs/2023_tax-report.pdf", "a");
    write("docs/TaxesReport.xlsx", "bb");
    write("docs/tax_report.txt", "ccc");
    write("docs/holiday.jpg", "d");
    // Each term matches case-insensitively as a substring. "TaxesReport" holds both "tax" and
    // "report", while "holiday" holds neither.
    auto found = search_files(path("docs"), "Tax Report", std::nullopt);
    ASSERT_TRUE(found) << found.error();
    std::set<std::string> names;
    for (const auto& m : *data(found).find("matches")->as_array()) {
        names.insert(*m.find("name")->as_string());
        EXPECT_EQ(*m.find("path"), json::Value(path("docs/" + *m.find("name")->as_string())));
        EXPECT_TRUE(m.find("modified")->is_integer());
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"2023_tax-report.pdf", "TaxesReport.xlsx", "tax_report.txt"}));
    EXPECT_EQ(*data(found).find("query"), json::Value("Tax Report"));
    // All four files were examined; bounded stays false here.
    EXPECT_EQ(*data(found).find("visited"), json::Value(4));
    EXPECT_EQ(*data(found).find("bounded"), json::Value(false));

    // "trp" is a substring of no name, but its letters appear in order in "tax_report.txt".
    auto subsequence = search_files(path("docs"), "trp", std::nullopt);
    ASSERT_TRUE(subsequence);
    bool tax_report = false;
    for (const auto& m : *data(subsequence).find("matches")->as_array()) {
        tax_report |= *m.find("name") == json::Value("tax_report.txt");
    }
    EXPECT_TRUE(tax_report);
}

TEST_F(FileToolsTest, SearchSkipsHiddenAndBulkyFoldersAndLinks) {
    write("Windows/report.txt", "");  // the root itself may be called Windows
    write("Windows/.git/report.txt", "");
    write("Windows/Node_Modules/report.txt", "");
    write("Windows/windows/report.txt", "");
    write("Windows/target", "");
    write("Windows/.env", "");
    write("Windows/outside/report2.txt", "");
    fs::create_directory_symlink(root_ / "Windows/outside", root_ / "Windows/linked");
    // Only the top-level report and the file under outside match. Hidden .git, Node_Modules in any
    // case, and a nested windows folder are skipped. The folder link is not followed, so
    // report2.txt appears once, under its real path.
    auto found = search_files(path("Windows"), "report", 50u);
    ASSERT_TRUE(found);
    std::set<std::string> paths;
    for (const auto& m : *data(found).find("matches")->as_array())
        paths.insert(*m.find("path")->as_string());
    EXPECT_EQ(paths, (std::set<std::string>{path("Windows/report.txt"),
                                            path("Windows/outside/report2.txt")}));

    // Searching for the "target" and ".env" entries finds nothing, so they are never matched.
    for (const auto& q : {"target", "env"}) {
        auto none = search_files(path("Windows"), q, std::nullopt);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->data->find("matches")->as_array()->empty()) << q;
    }
}

TEST_F(FileToolsTest, SearchLimitsResultsAndDepth) {
    for (int i = 0; i < 60; ++i)
        write("many/hit" + std::to_string(i), "");
    // The limit is clamped to between 1 and 50, with 20 when none is given. With 60 hits, 0 gives
    // 1, 80 gives 50 and 7 gives 7. Bounded stays false even when the cap is reached.
    const std::vector<std::pair<std::optional<std::uint32_t>, std::size_t>> limits = {
        {0u, 1}, {80u, 50}, {std::nullopt, 20}, {7u, 7}};
    for (const auto& [limit, count] : limits) {
        auto found = search_files(path("many"), "hit", limit);
        ASSERT_TRUE(found);
        EXPECT_EQ(data(found).find("matches")->as_array()->size(), count);
        EXPECT_EQ(*data(found).find("bounded"), json::Value(false));
    }

    // Nine nested levels with one file in each, so needleN lies N levels below the root.
    std::string deep = "deep";
    for (int level = 1; level <= 9; ++level) {
        deep += "/l" + std::to_string(level);
        write(deep + "/needle" + std::to_string(level), "");
    }
    auto found = search_files(path("deep"), "needle", 50u);
    ASSERT_TRUE(found);
    std::set<std::string> names;
    for (const auto& m : *data(found).find("matches")->as_array())
        names.insert(*m.find("name")->as_string());
    EXPECT_TRUE(names.count("needle8"));   // eight levels below the root: examined
    EXPECT_FALSE(names.count("needle9"));  // nine: never
}

TEST_F(FileToolsTest, SearchErrors) {
    write("f", "");
    auto not_dir = search_files(path("f"), "x", std::nullopt);
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error(), "search root '" + path("f") + "' is not a directory");
    // A query made only of whitespace, including the ideographic space U+3000, counts as empty.
    auto empty = search_files(root_.string(), " \t\u3000 ", std::nullopt);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "search_files query is empty");
}

TEST_F(FileToolsTest, ReadFileCapsAndDetectsBinary) {
    // 300,000 bytes are cut to 200,000 of text, while size still reports the whole file.
    write("big.txt", std::string(300'000, 'a'));
    auto big = read_file(path("big.txt"), std::nullopt);
    ASSERT_TRUE(big);
    EXPECT_EQ(data(big).find("text")->as_string()->size(), 200'000u);
    EXPECT_EQ(*data(big).find("truncated"), json::Value(true));
    EXPECT_EQ(*data(big).find("size"), json::Value(300'000));
    EXPECT_EQ(*data(big).find("binary"), json::Value(false));

    write("small.txt", "0123456789");
    // A cap of 0 still returns one byte.
    auto one = read_file(path("small.txt"), 0u);
    ASSERT_TRUE(one);
    EXPECT_EQ(*data(one).find("text"), json::Value("0"));

    write("cut.txt", "h\xC3\xA9");  // the cap cuts é in half
    // A cap of 2 splits the two-byte é, and the partial sequence becomes U+FFFD.
    auto cut = read_file(path("cut.txt"), 2u);
    ASSERT_TRUE(cut);
    EXPECT_EQ(*data(cut).find("text"), json::Value("h\xEF\xBF\xBD"));

    // NUL bytes near the start mark the file as binary. The result carries a note and the size but
    // no text.
    write("image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    auto binary = read_file(path("image.png"), std::nullopt);
    ASSERT_TRUE(binary);
    EXPECT_EQ(
        data(binary),
        (json::Object{
            {"binary", true}, {"note", kBinaryNote}, {"path", path("image.png")}, {"size", 16}}));

    // A NUL only after 5000 bytes does not make the file binary, so just the start of the file is
    // inspected.
    write("late-nul.txt", std::string(5000, 'x') + std::string(1, '\0'));
    auto late = read_file(path("late-nul.txt"), std::nullopt);
    ASSERT_TRUE(late);
    EXPECT_EQ(*data(late).find("binary"), json::Value(false));
}

TEST_F(FileToolsTest, ReadFileErrors) {
    fs::create_directory(root_ / "dir");
    auto dir = read_file(path("dir"), std::nullopt);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "'" + path("dir") + "' is not a file");
    auto missing = read_file(path("nope"), std::nullopt);
    ASSERT_FALSE(missing);
    // The system's error text follows the tool name and the path.
    EXPECT_EQ(missing.error(), "read_file '" + path("nope") + "': No such file or directory");
}

TEST_F(FileToolsTest, WriteFileReplacesOrAppends) {
    // Appending to a missing file creates it, and the second append adds to its end.
    ASSERT_TRUE(write_file(path("new.txt"), "one", true));
    ASSERT_TRUE(write_file(path("new.txt"), "two", true));
    std::ifstream in(root_ / "new.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "onetwo");
    auto replaced = write_file(path("new.txt"), "three", false);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, ActionOutcome{});
    std::ifstream again(root_ / "new.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "three");

    // Missing parent folders are not created.
    auto no_parent = write_file(path("missing/x.txt"), "x", false);
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error(), "write_file failed: No such file or directory");
}

TEST_F(FileToolsTest, SpecialFilesAreRefusedAtOnce) {
    using namespace std::chrono_literals;
    // Sets up a FIFO, a symlink to it and a bound Unix socket, which leaves a socket file on disk.
    // /dev/null is added below.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_symlink(root_ / "fifo", root_ / "link-to-fifo");
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct plus a copy one short of the buffer size keep the path NUL-terminated.
    std::strncpy(address.sun_path, path("sock").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // Each runs apart, so that one that blocks fails the test instead of hanging it (opening the
    // FIFO for reading then lets it go).
    auto at_once = [&](auto tool) {
        // Each call runs on its own thread. If it is still running after 5 s, opening the FIFO for
        // reading releases an open that waits for a reader, and the test fails.
        auto running = std::async(std::launch::async, tool);
        if (running.wait_for(5s) != std::future_status::ready) {
            const int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
            running.wait();
            close(reader);
            ADD_FAILURE() << "blocked";
        }
        return running.get();
    };
    const std::pair<std::string, std::string> special[] = {
        {"fifo", "a FIFO"},
        {"link-to-fifo", "a FIFO"},
        {"sock", "a socket"},
        {"/dev/null", "a character device"},
    };
    for (const auto& [name, kind] : special) {
        // Absolute names are used as given; the others live under the temporary root.
        const std::string target = name.front() == '/' ? name : path(name);
        const std::string refused =
            "write_file failed: '" + target + "' is " + kind + ", not a regular file";
        // Both replace and append are refused with the kind of file named in the message.
        for (bool append : {false, true}) {
            auto written = at_once([&] { return write_file(target, "text", append); });
            ASSERT_FALSE(written) << name;
            EXPECT_EQ(written.error(), refused);
        }
        // read_file gives the same not-a-file error for every special kind.
        auto read_back = at_once([&] { return read_file(target, std::nullopt); });
        ASSERT_FALSE(read_back) << name;
        EXPECT_EQ(read_back.error(), "'" + target + "' is not a file");
    }

    // With a reader at the other end the FIFO is refused all the same, and nothing reaches it.
    const int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto with_reader = at_once([&] { return write_file(path("fifo"), "text", false); });
    EXPECT_FALSE(with_reader);
    char byte = 0;
    // A non-blocking read returns 0 only when no data is waiting and no writer holds the FIFO. So
    // the refused write left nothing behind and kept nothing open.
    EXPECT_EQ(read(reader, &byte, 1), 0);
    close(reader);
    close(sock);
}

TEST_F(FileToolsTest, ShareFileNamesTypesAndSizes) {
    write("report.PDF", "12345");
    auto shared = share_file(path("report.PDF"));
    ASSERT_TRUE(shared);
    EXPECT_EQ(data(shared),
              (json::Object{{"name", "report.PDF"}, {"path", path("report.PDF")}, {"size", 5}}));
    // The file to send is an OnDiskFile with path, name, MIME type and size. The upper-case .PDF
    // still maps to application/pdf.
    EXPECT_EQ(*shared->file,
              OutcomeFile(OnDiskFile{path("report.PDF"), "report.PDF", "application/pdf", 5}));

    fs::create_directory(root_ / "folder");
    auto folder = share_file(path("folder"));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "'" + path("folder") + "' is not a file");
    auto missing = share_file(path("gone"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "share_file '" + path("gone") + "': No such file or directory");
}

// The type comes from the part after the last dot and ignores case, so .tar.gz falls to the
// default. "LOG" without a dot maps to text/plain, while "README" and a trailing dot get the
// default.
TEST(MimeForName, ByLastExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.PDF", "application/pdf"},
        {"archive.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"LOG", "text/plain"},
        {".txt", "text/plain"},
        {"a.JPEG", "image/jpeg"},
        {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"x.MP4", "video/mp4"},
        {"x.", "application/octet-stream"},
    };
    for (const auto& [name, mime] : cases)
        EXPECT_EQ(mime_for_name(name), mime) << name;
}

}  // namespace
}  // namespace yelt::desktop_io
