// Screenshots from outside (a phone's observation) made into thumbnails in bounded time: every
// valid PNG, JPEGs limited in scans, and a cancelled task that does not wait for a slow decode.
#include "brain/step_thumbnail.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "brain/emit_step.hpp"
#include "brain/task_harness.hpp"
#include "common/base64.hpp"
#include "support/run_async.hpp"
#include "support/scan_heavy_jpeg.hpp"

namespace yelt::brain {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string b64_of(const std::vector<std::uint8_t>& bytes) {
    return base64::encode(bytes);
}

struct Rgb {
    std::uint8_t r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A PNG written by libpng: the left half of each row is `left`, the right half
// `right`, each given as the samples of one pixel at the file's bit depth (a palette index, a
// grey level, grey and alpha, RGB, RGBA).
struct PngSpec {
    int bit_depth = 8;
    int color_type = PNG_COLOR_TYPE_RGB;
    bool interlaced = false;
    std::vector<png_color> palette;
    std::vector<std::uint8_t> palette_alpha;  // tRNS of a palette image
    std::optional<png_color_16> transparent;  // tRNS of a grey or RGB image
    std::vector<std::uint16_t> left, right;
};

void append_png(png_structp png, png_bytep data, std::size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

std::vector<std::uint8_t> write_png(const PngSpec& spec, std::uint32_t width,
                                    std::uint32_t height) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, append_png, nullptr);
    png_set_IHDR(png, info, width, height, spec.bit_depth, spec.color_type,
                 spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!spec.palette.empty())
        png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
    if (!spec.palette_alpha.empty())
        png_set_tRNS(png, info, spec.palette_alpha.data(),
                     static_cast<int>(spec.palette_alpha.size()), nullptr);
    if (spec.transparent) png_set_tRNS(png, info, nullptr, 0, &*spec.transparent);
    png_write_info(png, info);
    // Rows packed at the bit depth: samples below 8 bits from the high bits of each byte, 16-bit
    // samples big-endian.
    const std::size_t samples = spec.left.size();
    std::vector<std::vector<std::uint8_t>> rows(height);
    for (auto& row : rows) {
        std::size_t bit = 0;
        row.assign((std::size_t{width} * samples * spec.bit_depth + 7) / 8, 0);
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint16_t v : x < width / 2 ? spec.left : spec.right) {
                if (spec.bit_depth == 16) {
                    row[bit / 8] = static_cast<std::uint8_t>(v >> 8);
                    row[bit / 8 + 1] = static_cast<std::uint8_t>(v);
                } else {
                    row[bit / 8] |= static_cast<std::uint8_t>(v << (8 - spec.bit_depth - bit % 8));
                }
                bit += spec.bit_depth;
            }
        }
    }
    std::vector<png_bytep> pointers;
    for (auto& row : rows)
        pointers.push_back(row.data());
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

Rgb pixel_at(const DecodedImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.rgbx.data() + (std::size_t{y} * image.width + x) * 4;
    return {p[0], p[1], p[2]};
}

// Every bit depth and colour type a PNG may have comes out as its 8-bit RGB colours, and gives a
// thumbnail (once, 1-, 2- and 4-bit palettes and 16-bit samples gave none).
TEST(StepThumbnail, EveryKindOfPngGivesAThumbnail) {
    const png_color red{200, 30, 40}, green{10, 220, 90};
    const std::uint16_t k = 257;  // an 8-bit level as a 16-bit sample: 200 * 257 reads as 200
    struct Case {
        const char* name;
        PngSpec spec;
        Rgb left, right;
    };
    const std::vector<png_color> sixteen(16, png_color{1, 2, 3});
    auto palette_of = [](std::vector<png_color> colors, std::size_t at, png_color a, png_color b) {
        colors.resize(std::max(colors.size(), at + 2), png_color{0, 0, 0});
        colors[at] = a;
        colors[at + 1] = b;
        return colors;
    };
    const Case cases[] = {
        {"1-bit palette",
         {1, PNG_COLOR_TYPE_PALETTE, false, {red, green}, {}, {}, {0}, {1}},
         {200, 30, 40},
         {10, 220, 90}},
        {"2-bit palette",
         {2, PNG_COLOR_TYPE_PALETTE, false, palette_of({}, 2, red, green), {}, {}, {2}, {3}},
         {200, 30, 40},
         {10, 220, 90}},
        {"4-bit palette with transparency",
         {4,
          PNG_COLOR_TYPE_PALETTE,
          false,
          palette_of(sixteen, 9, red, green),
          {255, 0, 128},
          {},
          {9},
          {10}},
         {200, 30, 40},
         {10, 220, 90}},
        {"1-bit grey",
         {1, PNG_COLOR_TYPE_GRAY, false, {}, {}, {}, {0}, {1}},
         {0, 0, 0},
         {255, 255, 255}},
        {"4-bit grey",
         {4, PNG_COLOR_TYPE_GRAY, false, {}, {}, {}, {3}, {12}},
         {51, 51, 51},
         {204, 204, 204}},
        {"16-bit grey",
         {16, PNG_COLOR_TYPE_GRAY, false, {}, {}, {}, {77 * k}, {250 * k}},
         {77, 77, 77},
         {250, 250, 250}},
        {"8-bit grey and alpha",
         {8, PNG_COLOR_TYPE_GRAY_ALPHA, false, {}, {}, {}, {77, 128}, {250, 0}},
         {77, 77, 77},
         {250, 250, 250}},
        {"16-bit RGB",
         {16,
          PNG_COLOR_TYPE_RGB,
          false,
          {},
          {},
          {},
          {200 * k, 30 * k, 40 * k},
          {10 * k, 220 * k, 90 * k}},
         {200, 30, 40},
         {10, 220, 90}},
        {"16-bit RGBA",
         {16,
          PNG_COLOR_TYPE_RGBA,
          false,
          {},
          {},
          {},
          {200 * k, 30 * k, 40 * k, 65535},
          {10 * k, 220 * k, 90 * k, 0}},
         {200, 30, 40},
         {10, 220, 90}},
        {"8-bit RGB with a transparent colour",
         {8,
          PNG_COLOR_TYPE_RGB,
          false,
          {},
          {},
          png_color_16{0, 200, 30, 40, 0},
          {200, 30, 40},
          {10, 220, 90}},
         {200, 30, 40},
         {10, 220, 90}},
        {"interlaced 8-bit RGB",
         {8, PNG_COLOR_TYPE_RGB, true, {}, {}, {}, {200, 30, 40}, {10, 220, 90}},
         {200, 30, 40},
         {10, 220, 90}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto png = write_png(c.spec, 540, 20);
        auto image = decode_image(png);
        ASSERT_TRUE(image);
        EXPECT_EQ(std::make_pair(image->width, image->height), std::make_pair(540u, 20u));
        EXPECT_EQ(pixel_at(*image, 0, 0), c.left);
        EXPECT_EQ(pixel_at(*image, 539, 19), c.right);
        auto made = make_step_thumbnails(b64_of(png), ThumbnailsWanted{true, 2.0});
        ASSERT_TRUE(made.phone);
        EXPECT_EQ(std::make_pair(made.phone->w, made.phone->h), std::make_pair(270u, 10u));
        ASSERT_TRUE(made.card);
        EXPECT_EQ(std::make_pair(made.card->w, made.card->h), std::make_pair(13u, 20u));
    }
    // Cut short, or larger than an 8K screen: nothing.
    auto whole = write_png(cases[0].spec, 540, 20);
    EXPECT_FALSE(decode_image(std::span(whole).first(whole.size() - 20)));
    EXPECT_TRUE(decode_image(write_png(cases[0].spec, 7680, 1)));
    EXPECT_FALSE(decode_image(write_png(cases[0].spec, 7681, 4320)));
}

// A grey baseline JPEG.
std::vector<std::uint8_t> plain_jpeg(int width, int height) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height, 128);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, pixels.data(), width, 0, height, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY,
                          90, 0),
              0);
    std::vector<std::uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    return out;
}

TEST(DecodeImage, AJpegOfMoreThan500ScansIsRefusedAtOnce) {
    // 264 KB whose 20,000 scans would each walk all 32,400 blocks: seconds of decoding.
    const auto heavy = test_support::scan_heavy_jpeg(1920, 1080, 20'000);
    const auto start = Clock::now();
    EXPECT_FALSE(decode_image(heavy));
    EXPECT_FALSE(make_step_thumbnails(b64_of(heavy), ThumbnailsWanted{true, 2.0}).phone);
    EXPECT_LT(Clock::now() - start, 1s);

    // The limit counts every scan, the DC scan among them, as the decoder's own limit does: 500
    // decode, 501 do not.
    const auto at_limit = test_support::scan_heavy_jpeg(64, 48, 499);
    EXPECT_EQ(jpeg_scan_count(at_limit, kMaxJpegScans), 500u);
    auto image = decode_image(at_limit);
    ASSERT_TRUE(image);
    EXPECT_EQ(pixel_at(*image, 63, 47), (Rgb{128, 128, 128}));
    const auto over = test_support::scan_heavy_jpeg(64, 48, 500);
    EXPECT_EQ(jpeg_scan_count(over, kMaxJpegScans), 501u);
    EXPECT_FALSE(decode_image(over));

    // Scan markers inside a segment (a comment here, an embedded preview in a camera's file) are
    // not scans of the image.
    auto commented = plain_jpeg(64, 48);
    EXPECT_EQ(jpeg_scan_count(commented, kMaxJpegScans), 1u);
    std::vector<std::uint8_t> comment{0xFF, 0xFE, 0, 0};
    for (int i = 0; i < 1000; ++i)
        comment.insert(comment.end(), {0xFF, 0xDA, 0x00, 0x02});
    comment[2] = static_cast<std::uint8_t>((comment.size() - 2) >> 8);
    comment[3] = static_cast<std::uint8_t>(comment.size() - 2);
    commented.insert(commented.begin() + 2, comment.begin(), comment.end());
    EXPECT_EQ(jpeg_scan_count(commented, kMaxJpegScans), 1u);
    EXPECT_TRUE(decode_image(commented));
}

// Whether TurboJPEG decodes the file when not held to a count of scans.
bool decoder_takes(const std::vector<std::uint8_t>& jpeg) {
    tjhandle tj = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    bool taken = tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                                     &colorspace) == 0;
    std::vector<unsigned char> pixels(taken ? static_cast<std::size_t>(width) * height * 4 : 0);
    taken = taken && tjDecompress2(tj, jpeg.data(), jpeg.size(), pixels.data(), width, 0, height,
                                   TJPF_RGBX, 0) == 0;
    tjDestroy(tj);
    return taken;
}

// The count reads the markers as the decoder does. A segment of those it skips (APPn, COM) whose
// length is under 2 is stepped over, not taken for the end; a marker the walk cannot follow is
// refused rather than taken for the end.
TEST(DecodeImage, NoMarkerHidesTheScansBehindIt) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> marker;  // put right after the start of image
        bool decodes;                      // a small image of 10 scans, by TurboJPEG itself
    };
    const std::vector<Case> cases = {
        {"APP1 of length 0", {0xFF, 0xE1, 0x00, 0x00}, true},
        {"COM of length 0", {0xFF, 0xFE, 0x00, 0x00}, true},
        {"APP0 of length 1", {0xFF, 0xE0, 0x00, 0x01}, true},
        {"a reserved marker", {0xFF, 0x02, 0x00, 0x02}, false},
        {"a second start of image", {0xFF, 0xD8}, false},
        {"Huffman tables of length 0", {0xFF, 0xC4, 0x00, 0x00}, false},
    };
    auto behind = [](std::vector<std::uint8_t> jpeg, const std::vector<std::uint8_t>& marker) {
        jpeg.insert(jpeg.begin() + 2, marker.begin(), marker.end());
        return jpeg;
    };
    // 97 KB whose 601 scans each walk all 518,400 blocks of an 8K screen.
    const auto heavy = test_support::scan_heavy_jpeg(7680, 4320, 600);
    const auto small = test_support::scan_heavy_jpeg(64, 48, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto jpeg = behind(heavy, c.marker);
        const auto start = Clock::now();
        EXPECT_EQ(jpeg_scan_count(jpeg, kMaxJpegScans), kMaxJpegScans + 1);
        EXPECT_FALSE(decode_image(jpeg));
        EXPECT_LT(Clock::now() - start, 1s);

        const auto few = behind(small, c.marker);
        EXPECT_EQ(decoder_takes(few), c.decodes);
        EXPECT_EQ(jpeg_scan_count(few, kMaxJpegScans), c.decodes ? 10u : kMaxJpegScans + 1);
        auto image = decode_image(few);
        EXPECT_EQ(image.has_value(), c.decodes);
        if (image) {
            EXPECT_EQ(pixel_at(*image, 63, 47), (Rgb{128, 128, 128}));
        }
    }
}

// A decode that takes long: the maker cancels the task itself once it has started (the user
// pressing Stop meanwhile), then holds until the test lets it go.
struct HeldMaker {
    async::CancelToken cancel;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Clock::time_point cancelled_at;
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> returned{false};
};

struct Raced {
    StepThumbnails made;
    Clock::duration waited{};
};

asio::awaitable<Raced> race_held_maker(std::shared_ptr<HeldMaker> held) {
    ThumbnailMaker make = [held](std::string_view, ThumbnailsWanted, std::stop_token stop) {
        held->cancelled_at = Clock::now();
        held->cancel.cancel();
        (void)held->released.wait_for(5s);
        held->saw_stop = stop.stop_requested();
        held->returned = true;
        return StepThumbnails{StepThumbnail{"image/jpeg", 1, 1, "QQ=="}, std::nullopt};
    };
    auto making = step_thumbnails_unless_cancelled("QQ==", ThumbnailsWanted{true, std::nullopt},
                                                   held->cancel, std::move(make));
    Raced raced;
    raced.made = co_await std::move(making);
    raced.waited = Clock::now() - held->cancelled_at;
    held->release.set_value();  // the abandoned job ends after its waiter has gone
    co_return raced;
}

TEST(StepThumbnails, ACancelledTaskDoesNotWaitForTheDecode) {
    auto held = std::make_shared<HeldMaker>();
    auto raced = test_support::run_async(race_held_maker(held));
    EXPECT_LT(raced.waited, 1s);
    EXPECT_FALSE(raced.made.phone);  // the job's late result is dropped
    // The job ran to its end once let go, told to stop, and touched only what it owns.
    EXPECT_TRUE(held->returned);
    EXPECT_TRUE(held->saw_stop);
}

std::string act(std::string_view action) {
    return fmt::format(R"({{"thought":"t","action":{}}})", action);
}

// A whole phone task whose screenshot is a progressive JPEG at the limits (an 8K screen, 500
// scans): seconds of decoding for each thumbnail. Stop ends the task within a second all the same.
TEST(StepThumbnails, StopDuringASlowDecodeEndsThePhoneTaskWithinASecond) {
    test::TaskHarness h;
    test_support::ScriptedPhone::Script script;
    desktop_io::Screenshot shot{"image/jpeg", 7680, 4320,
                                b64_of(test_support::scan_heavy_jpeg(7680, 4320, 499))};
    script.observation = json::Object{{"app_state", json::Object{{"foreground", "Launcher"}}},
                                      {"screenshot", desktop_io::screenshot_to_value(shot)}};
    test_support::ScriptedPhone phone(h.link, h.executor(), "phone-1", script);
    h.script({act(R"({"kind":"tap","x":5,"y":6})"), act(R"({"kind":"tap","x":5,"y":6})")});
    auto id = h.begin(TaskRequest{"tap it", "phone-1", std::nullopt, false, "phone-1"});
    ASSERT_TRUE(id) << id.error();
    // The tap has been answered, and the step's thumbnails are being made.
    ASSERT_TRUE(test_support::FakeModelServer::wait_until([&] {
        const auto frames = phone.frames();
        return std::count_if(frames.begin(), frames.end(),
                             [](const auto& f) { return f.type == link::MsgKind::Action; }) == 2;
    }));
    std::this_thread::sleep_for(100ms);
    const auto stop = Clock::now();
    EXPECT_EQ(h.call("cancel_task", "{}"), "true");
    auto done = h.wait_done(*id);
    EXPECT_LT(Clock::now() - stop, 1s);
    const auto* summary = done.find("summary");
    ASSERT_TRUE(summary && summary->as_string());
    EXPECT_EQ(*summary->as_string(), "aborted: cancelled by user");
}

}  // namespace
}  // namespace yelt::brain
