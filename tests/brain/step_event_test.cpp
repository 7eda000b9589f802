/*
 * Tests the record emitted for each agent step and the images sent with it. new_step_record builds
 * the record. step_event_to_json writes it for the page with twelve keys in a fixed order, while
 * step_frame_payload builds the smaller value for a phone, carrying a thumbnail in place of the
 * screenshot. decode_image reads JPEG, PNG and WebP under a size cap and can shrink a JPEG while
 * decoding. make_step_thumbnail and make_card_thumbnail shrink a screenshot for the phone and for
 * the page. emit_step combines these: it sends the page event through the UI dispatcher and the
 * frame over the link to the origin phone.
 */
#include "brain/step_event.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include "brain/artifact.hpp"
#include "brain/emit_step.hpp"
#include "brain/step_thumbnail.hpp"
#include "common/base64.hpp"
#include "common/json_writer.hpp"
#include "link/link_fixture.hpp"
#include "link/wire_frame.hpp"
#include "support/run_async.hpp"

namespace yelt::brain {
namespace {

namespace dio = desktop_io;

// Fake dispatcher that records each page event as a name and a JSON payload. It reports a settable
// pixel ratio, which emit_step uses to size the page's card thumbnail.
class RecordingUi : public platform::UiDispatcher {
  public:
    std::expected<void, std::string> emit_page_event(std::string_view event,
                                                     std::string payload_json) override {
        events.emplace_back(std::string(event), std::move(payload_json));
        return {};
    }
    double device_pixel_ratio() const override { return ratio; }
    std::vector<std::pair<std::string, std::string>> events;
    double ratio = 1.0;
};

// A grey JPEG of the given size, as base64.
std::string jpeg_b64(int width, int height) {
    // Every channel is 128, so any decode of the result gives grey pixels. A pitch of 0 lets
    // turbojpeg derive the row stride from the width.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 128);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(
        tjCompress2(tj, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_444, 90, 0),
        0);
    std::string b64 = base64::encode(std::span<const std::uint8_t>(jpeg, size));
    // turbojpeg allocated the buffer, so it is released with tjFree, after its bytes have been
    // copied into the base64 text.
    tjFree(jpeg);
    tjDestroy(tj);
    return b64;
}

// The page JSON writes null for every absent field, in a fixed order. The frame payload is a value
// printed with sorted keys, and it leaves out absent fields. It also leaves out foreground and
// action_kind even when they are set.
TEST(StepEvent, WritesTwelveKeysInOrder) {
    dio::Action action = dio::Click{1, 2};
    auto event = new_step_record("t1", 2, 0, kPhaseWaitingConfirm, std::nullopt,
                                 dio::action_to_value(action), action, std::nullopt, "Files",
                                 std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(
        step_event_to_json(event),
        R"({"task_id":"t1","step":2,"max_steps":0,"phase":"waiting_confirm","thought":null,)"
        R"("action":{"kind":"click","x":1,"y":2},"action_kind":"click","screenshot_b64":null,)"
        R"("foreground":"Files","ok":null,"error":null,"gate":null})");
    EXPECT_EQ(
        json::to_string(step_frame_payload(event, std::nullopt)),
        R"({"action":{"kind":"click","x":1,"y":2},"max_steps":0,"phase":"waiting_confirm","step":2})");
    event.thought = "why";
    // A thumbnail adds screenshot_thumb with its mime, width, height and base64, and the now-set
    // thought appears; both take their place in the sorted order.
    StepThumbnail thumb{"image/jpeg", 3, 4, "QQ=="};
    EXPECT_EQ(
        json::to_string(step_frame_payload(event, thumb)),
        R"({"action":{"kind":"click","x":1,"y":2},"max_steps":0,"phase":"waiting_confirm",)"
        R"("screenshot_thumb":{"b64":"QQ==","h":4,"mime":"image/jpeg","w":3},"step":2,"thought":"why"})");
}

// write_artifact streams keys in a fixed order and skips the absent optional field.
// artifact_to_value builds a value whose printout sorts the keys, so the two orders differ.
TEST(Artifact, RecordAndValueOrders) {
    Artifact a{"file", "a.txt", std::nullopt, "text/plain", 5, "x1", "/tmp/a.txt"};
    json::Writer w;
    write_artifact(w, a);
    EXPECT_EQ(
        w.text(),
        R"({"kind":"file","name":"a.txt","mime":"text/plain","size":5,"transfer_id":"x1","path":"/tmp/a.txt"})");
    EXPECT_EQ(
        json::to_string(artifact_to_value(a)),
        R"({"kind":"file","mime":"text/plain","name":"a.txt","path":"/tmp/a.txt","size":5,"transfer_id":"x1"})");
}

TEST(StepThumbnail, SizesAndFailures) {
    // The width is capped at 270 and the height is scaled by the same factor and rounded: 1080 ×
    // 270 / 1920 = 151.875 gives 152. A height that would round to 0 stays at 1. Images no wider
    // than 270 are left alone, even when they are tall.
    EXPECT_EQ(thumbnail_size(1920, 1080), std::make_pair(270u, 152u));
    EXPECT_EQ(thumbnail_size(5000, 1), std::make_pair(270u, 1u));
    EXPECT_EQ(thumbnail_size(270, 900), std::make_pair(270u, 900u));
    EXPECT_EQ(thumbnail_size(100, 50), std::make_pair(100u, 50u));

    // The thumbnail is re-encoded as JPEG. Decoding it back confirms that the stated size matches
    // the pixels.
    auto big = make_step_thumbnail(jpeg_b64(1920, 1080));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->mime, "image/jpeg");
    EXPECT_EQ(big->w, 270u);
    EXPECT_EQ(big->h, 152u);
    auto back = base64::decode(big->b64);
    ASSERT_TRUE(back);
    auto decoded = decode_image(*back);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 270u);
    EXPECT_EQ(decoded->height, 152u);

    auto small = make_step_thumbnail(jpeg_b64(200, 100));
    ASSERT_TRUE(small);
    EXPECT_EQ(std::make_pair(small->w, small->h), std::make_pair(200u, 100u));

    // Bad base64 and bytes that form no image both give an empty result.
    EXPECT_FALSE(make_step_thumbnail("not base64!"));
    EXPECT_FALSE(make_step_thumbnail(base64::encode(std::string_view("no image here"))));
}

TEST(CardThumbnail, TheMiddleOfTheScreenInTheCardsShapeNeverEnlarged) {
    struct Case {
        int width, height;
        double ratio;
        std::pair<std::uint32_t, std::uint32_t> crop, out;
    };
    // The card's box is 72 x 104 at density 1. The crop is the middle region in that shape, cut to
    // whole pixels. For 1280 x 720, the width is 720 × 72 / 104 = 498.46, giving 498. For 400 x
    // 2000, the height is 400 × 104 / 72 = 577.8, giving 577. For 5000 x 1, a crop width under one
    // pixel becomes 1.
    const Case cases[] = {
        {1280, 720, 1, {498, 720}, {72, 104}},  // wide: the full height, the middle's width
        {1280, 720, 2, {498, 720}, {144, 208}},
        {1920, 1080, 1.5, {747, 1080}, {108, 156}},
        {400, 2000, 1, {400, 577}, {72, 104}},  // tall: the full width, the middle's height
        {100, 50, 1, {34, 50}, {34, 50}},       // smaller than the box: cut, not enlarged
        {5000, 1, 2, {1, 1}, {1, 1}},
        {1920, 1080, 0, {747, 1080}, {72, 104}},  // densities beyond reason are taken as 1 to 4
        {1920, 1080, 9, {747, 1080}, {288, 416}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                     std::to_string(c.ratio));
        EXPECT_EQ(card_crop_size(c.width, c.height), c.crop);
        auto card = make_card_thumbnail(jpeg_b64(c.width, c.height), c.ratio);
        ASSERT_TRUE(card);
        EXPECT_EQ(card->mime, "image/jpeg");
        // The output is the box times the density, with the density clamped to 1 to 4: at 1.5 it
        // is 108 x 156, 0 gives 72 x 104 and 9 gives 288 x 416. When the crop is smaller than the
        // box, the crop's own size is used instead, as for 34 x 50.
        EXPECT_EQ(std::make_pair(card->w, card->h), c.out);
        auto back = base64::decode(card->b64);
        ASSERT_TRUE(back);
        auto decoded = decode_image(*back);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::make_pair(decoded->width, decoded->height), c.out);
    }
    EXPECT_FALSE(make_card_thumbnail("not base64!", 1));
    EXPECT_FALSE(make_card_thumbnail(base64::encode(std::string_view("no image here")), 1));
}

TEST(CardThumbnail, KeepsTheMiddleOfTheScreen) {
    // A screen whose left and right thirds are black and middle third white: the card shows
    // only the white middle.
    const int width = 900, height = 300;
    // Pixels start black; on every row, columns 300 to 599 are set to white.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 300; x < 600; ++x)
            for (int c = 0; c < 3; ++c)
                pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c] = 255;
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(
        tjCompress2(tj, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_444, 95, 0),
        0);
    std::string b64 = base64::encode(std::span<const std::uint8_t>(jpeg, size));
    tjFree(jpeg);
    tjDestroy(tj);
    auto card = make_card_thumbnail(b64, 2);
    ASSERT_TRUE(card);
    auto decoded = decode_image(*base64::decode(card->b64));
    ASSERT_TRUE(decoded);
    // Left edge, centre and right edge of the middle row must all be near white, reading the red
    // byte of each 4-byte pixel. The 900 x 300 screen gives a 207-pixel crop centred on column
    // 450, which lies inside the white band. The 230 threshold leaves room for JPEG error.
    for (std::uint32_t x : {0u, decoded->width / 2, decoded->width - 1})
        EXPECT_GT(decoded->rgbx[(decoded->height / 2 * decoded->width + x) * 4], 230) << x;
}

TEST(DecodeImage, RefusesMoreThanAnEightKScreen) {
    // PNG headers claiming 10000 x 10000 and 7681 x 4320 pixels: refused before any pixel is
    // decoded.
    const std::uint8_t png[] = {0x89, 'P',  'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0,    0, 0,
                                13,   'I',  'H', 'D', 'R',  0,    0,    0x27, 0x10, 0, 0,
                                0x27, 0x10, 8,   2,   0,    0,    0,    0,    0,    0, 0};
    EXPECT_FALSE(decode_image(png));
    // A JPEG header of 7681 x 4320: the same.
    auto jpeg = base64::decode(jpeg_b64(16, 16));
    ASSERT_TRUE(jpeg);
    // Finds the first SOF0 header of a real 16 x 16 JPEG and overwrites its height and width
    // fields, high byte first. Offset +5 skips the marker, the two length bytes and the precision
    // byte. The bound i + 8 < size keeps every written index inside the buffer.
    for (std::size_t i = 2; i + 8 < jpeg->size(); ++i)
        if ((*jpeg)[i] == 0xFF && (*jpeg)[i + 1] == 0xC0) {  // SOF0: length, precision, h, w
            (*jpeg)[i + 5] = 4320 >> 8;
            (*jpeg)[i + 6] = 4320 & 0xFF;
            (*jpeg)[i + 7] = 7681 >> 8;
            (*jpeg)[i + 8] = 7681 & 0xFF;
            break;
        }
    // 7681 x 4320 is one column wider than 7680 x 4320.
    EXPECT_FALSE(decode_image(*jpeg));
}

// An 8-bit 300 x 40 RGB PNG.
constexpr std::string_view kPngB64 =
    "iVBORw0KGgoAAAANSUhEUgAAASwAAAAoCAIAAADL+VCAAAACAklEQVR42u3TY9sQBgCF4Tcv17Jt2zbWsm3btm2sWm3Z"
    "tm3btu1+Q5/6cv+E+zrnCQgIEjxkmPB/RokeK26CxMlSpkmfKWuO3PkKFileqky5ilWq16rboHGzlm3ad+rao3e/gUOG"
    "jxo7YfK0f2bPnbdwyfJVazds3rZzz/5DR0+cPnfxyvVbdx88fvbyzftPX38EDvZH6HARI0eLGSd+oqQpUqfLmCV7rrwF"
    "Chcr+VfZCpWr1axTv1HTFq3bdezSvVffAYOHjRwzftLUGbPm/L9g8bKVa9Zv2rpj976DR46fOnvh8rWbd+4/evri9buP"
    "X74HChoiVNgIkaLGiB0vYZLkqdJmyJwtZ578hYqWKP13+UpVa9Su17BJ81ZtO3Tu1rNP/0FDR4weN3HK9Jn//jd/0dIV"
    "q9dt3LJ9194Dh4+dPHP+0tUbt+89fPL81dsPn7/x8/9uf4AR+PlF6IT8IjQCP78InZBfhEbg5xehE/KL0Aj8/CJ0Qn4R"
    "GoGfX4ROyC9CI/Dzi9AJ+UVoBH5+ETohvwiNwM8vQifkF6ER+PlF6IT8IjQCP78InZBfhEbg5xehE/KL0Aj8/CJ0Qn4R"
    "GoGfX4ROyC9CI/Dzi9AJ+UVoBH5+ETohvwiNwM8vQifkF6ER+PlF6IT8IjQCP78InZBfhEbg5xehE/KL0Aj8/L/u/wlK"
    "i2zNeqWRhgAAAABJRU5ErkJggg==";
// A uniform grey image at level 200, lossy-encoded at quality 80. libwebp owns the output until
// WebPFree, so it is copied into base64 first; a size of 0 means the encoding failed.
std::string webp_b64(int width, int height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3, 200);
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeRGB(pixels.data(), width, height, width * 3, 80, &out);
    EXPECT_GT(size, 0u);
    std::string b64 = base64::encode(std::span<const std::uint8_t>(out, size));
    WebPFree(out);
    return b64;
}

// Wraps raw bytes, embedded NULs included, as base64, so header fragments go in through the same
// entry point as screenshots.
std::string text_b64(std::string_view bytes) {
    return base64::encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The three screenshot formats give their thumbnails.
TEST(StepThumbnail, JpegPngAndWebpScreenshots) {
    struct Case {
        const char* name;
        std::string b64;
        std::uint32_t w, h;
    };
    // Each format is cut to width 270 with its shape kept: 540 x 80 gives 40, 300 x 40 gives 36,
    // and 400 x 100 gives 67.5, rounded to 68.
    const Case cases[] = {
        {"jpeg", jpeg_b64(540, 80), 270, 40},
        {"png", std::string(kPngB64), 270, 36},
        {"webp", webp_b64(400, 100), 270, 68},
    };
    for (const auto& c : cases) {
        auto thumbnail = make_step_thumbnail(c.b64);
        ASSERT_TRUE(thumbnail) << c.name;
        EXPECT_EQ(std::make_pair(thumbnail->w, thumbnail->h), std::make_pair(c.w, c.h)) << c.name;
    }
}

// The decoder scales a JPEG in eighths: the smallest size that keeps what is needed, never larger
// than the image and never below what is needed unless the image itself is smaller.
TEST(DecodeImage, AJpegComesOutAsSmallAsTheNeededSizeAllows) {
    struct Case {
        int width, height;
        std::pair<std::uint32_t, std::uint32_t> needed, out;
    };
    const Case cases[] = {
        {1280, 720, {0, 208}, {480, 270}},   // 3/8: 270 high; 2/8 would be 180
        {1920, 1080, {0, 208}, {480, 270}},  // 2/8
        {400, 2000, {144, 0}, {150, 750}},   // 3/8 of the width
        {1280, 720, {0, 720}, {1280, 720}},  // only the full size keeps it
        {100, 50, {0, 208}, {100, 50}},      // smaller than needed: its own size, not enlarged
    };
    // Static so the capture-less callback can read it; each row sets it before decoding.
    static std::pair<std::uint32_t, std::uint32_t> needed;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto bytes = base64::decode(jpeg_b64(c.width, c.height));
        ASSERT_TRUE(bytes);
        needed = c.needed;
        // The callback returns the wanted width and height. A zero on one side puts no demand
        // there, as the rows with one zero show.
        auto image = decode_image(*bytes, [](std::uint32_t, std::uint32_t) { return needed; });
        ASSERT_TRUE(image);
        EXPECT_EQ(std::make_pair(image->width, image->height), c.out);
        // Pixels come back four bytes each, so the buffer holds width × height × 4 bytes.
        EXPECT_EQ(image->rgbx.size(), std::size_t{c.out.first} * c.out.second * 4);
        EXPECT_EQ(image->rgbx[0], 128);  // the grey of the test picture, scaled or not
    }
    // Other formats keep their size.
    auto png = base64::decode(kPngB64);
    ASSERT_TRUE(png);
    // The PNG ignores the request for height 10 and comes back at its full 300 x 40.
    auto image = decode_image(*png, [](std::uint32_t, std::uint32_t) {
        return std::pair<std::uint32_t, std::uint32_t>{0, 10};
    });
    ASSERT_TRUE(image);
    EXPECT_EQ(std::make_pair(image->width, image->height), std::make_pair(300u, 40u));
}

// Every format but JPEG, PNG and WebP is unrecognised: no thumbnail, and nothing decoded.
// The first three once crashed, held seconds and most of a gigabyte, or overflowed a header parser.
TEST(StepThumbnail, OtherFormatsGiveNoThumbnail) {
    using namespace std::string_view_literals;
    const std::pair<const char*, std::string> cases[] = {
        {"16-bit PGM without pixels", text_b64("P5\n1000 1000\n65535\n"sv)},
        {"TGA header of 8000 x 8000", text_b64("\0\0\2\0\0\0\0\0\0\0\0\0\x40\x1f\x40\x1f\x18\0"sv)},
        {"PNM 3,000,000,000 wide", text_b64("P6\n3000000000 1\n255\n"sv)},
        {"BMP header", text_b64("BM\x3e\0\0\0\0\0\0\0\x3e\0\0\0\x28\0\0\0\1\0\0\0\1\0\0\0"sv)},
        {"GIF header", text_b64("GIF89a\1\0\1\0\0\0\0"sv)},
    };
    for (const auto& [name, b64] : cases)
        EXPECT_FALSE(make_step_thumbnail(b64)) << name;
}

TEST(EmitStep, PageOnlyForTasksStartedHere) {
    // The fake UI reports density 2, so the card thumbnail comes out at 144 x 208.
    auto ui = std::make_shared<RecordingUi>();
    ui->ratio = 2;
    // Only the UI is given; the link and the other slots are null.
    TaskContext context{ui, nullptr, nullptr, nullptr, nullptr};
    dio::Action action = dio::Wait{5};
    auto event = new_step_record("t", 1, 3, kPhaseActing, "hm", dio::action_to_value(action),
                                 action, jpeg_b64(640, 360), "", true, std::nullopt, "auto");
    test_support::run_async(emit_step(context, std::nullopt, "t", event));
    ASSERT_EQ(ui->events.size(), 1u);
    EXPECT_EQ(ui->events[0].first, "task://step");
    // The page gets the card's thumbnail at its own pixel density in place of the screenshot,
    // nothing else changed.
    auto shown = event;
    // The expected payload is rebuilt from the same screenshot and density: 640 x 360 at density 2
    // gives a 144 x 208 card, whose base64 replaces screenshot_b64.
    auto card = make_card_thumbnail(*event.screenshot_b64, 2);
    ASSERT_TRUE(card);
    EXPECT_EQ(std::make_pair(card->w, card->h), std::make_pair(144u, 208u));
    shown.screenshot_b64 = card->b64;
    EXPECT_EQ(ui->events[0].second, step_event_to_json(shown));
    // A screenshot that is no image leaves the card without a view.
    auto broken = event;
    broken.screenshot_b64 = "bm8gaW1hZ2U=";
    // The event is still sent, with screenshot_b64 cleared instead of replaced.
    test_support::run_async(emit_step(context, std::nullopt, "t", broken));
    broken.screenshot_b64.reset();
    EXPECT_EQ(ui->events.back().second, step_event_to_json(broken));
    ui->events.clear();
    // A phone origin without a link: the page still gets the step, the frame is dropped.
    test_support::run_async(emit_step(context, std::string("phone-1"), "t", event));
    EXPECT_EQ(ui->events.size(), 1u);
}

using EmitStepToPhone = link::test::LinkFixture;

TEST_F(EmitStepToPhone, TheStepFrameReachesTheSessionOfTheOriginPhone) {
    // Two phone sessions are opened, but only phone-1 is named as the origin.
    auto phone = connect("phone-1", "KEY1");
    auto other = connect("phone-2", "KEY2");
    TaskContext context{page, nullptr, link, nullptr, nullptr};
    dio::Action action = dio::Wait{5};
    auto screenshot = jpeg_b64(640, 480);
    auto event = new_step_record("t7", 3, 10, kPhaseActing, "hm", dio::action_to_value(action),
                                 action, screenshot, "Files", true, std::nullopt, "auto");
    test_support::run_async(emit_step(context, std::string("phone-1"), "t7", event));

    // take returns the next text queued for that session, which is parsed back to check its
    // routing fields and payload.
    auto text = take(phone);
    ASSERT_TRUE(text);
    auto frame = link::read_wire_frame(*text);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->from, link::test::kOwnId);
    EXPECT_EQ(frame->to, "phone-1");
    EXPECT_EQ(frame->type, link::MsgKind::TaskStep);
    EXPECT_EQ(frame->task_id, "t7");
    // Both thumbnails come from one decode of the screenshot, sized for both.
    auto made =
        make_step_thumbnails(screenshot, ThumbnailsWanted{true, page->device_pixel_ratio()});
    ASSERT_TRUE(made.phone);
    EXPECT_EQ(std::make_pair(made.phone->w, made.phone->h), std::make_pair(270u, 203u));
    EXPECT_EQ(frame->payload, step_frame_payload(event, made.phone));
    ASSERT_EQ(page->events().size(), 1u);
    EXPECT_EQ(page->events()[0].name, "task://step");
    auto shown = event;
    // The page still gets the card in place of the screenshot, so sending to a phone does not
    // change what the page shows.
    shown.screenshot_b64 = made.card.value().b64;
    EXPECT_EQ(page->events()[0].payload, step_event_to_json(shown));

    // Only the origin phone hears it: the other session's queue is still empty once it is closed.
    link->unregister_session("phone-2", 2);
    EXPECT_FALSE(take(other));
}

}  // namespace
}  // namespace yelt::brain
