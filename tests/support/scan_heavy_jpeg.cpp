#include "support/scan_heavy_jpeg.hpp"

#include <algorithm>
#include <bit>

namespace yelt::test_support {
namespace {

class Bytes {
  public:
    void u8(unsigned v) { out_.push_back(static_cast<std::uint8_t>(v)); }
    void u16(unsigned v) {
        u8(v >> 8);
        u8(v & 0xFF);
    }
    // A marker segment: marker, length (itself included), body.
    void segment(unsigned marker, const std::vector<std::uint8_t>& body) {
        u16(marker);
        u16(static_cast<unsigned>(body.size() + 2));
        out_.insert(out_.end(), body.begin(), body.end());
    }
    void append(const std::vector<std::uint8_t>& data) {
        out_.insert(out_.end(), data.begin(), data.end());
    }
    std::vector<std::uint8_t> take() { return std::move(out_); }

  private:
    std::vector<std::uint8_t> out_;
};

// Entropy-coded bits, most significant first, padded with ones and with 0xFF stuffed by 0x00.
class BitWriter {
  public:
    void put(std::uint32_t bits, unsigned count) {
        for (unsigned i = count; i-- > 0;) {
            byte_ = static_cast<std::uint8_t>((byte_ << 1) | ((bits >> i) & 1));
            if (++filled_ == 8) flush();
        }
    }
    std::vector<std::uint8_t> finish() {
        while (filled_ != 0)
            put(1, 1);
        return std::move(out_);
    }

  private:
    void flush() {
        out_.push_back(byte_);
        if (byte_ == 0xFF) out_.push_back(0);
        byte_ = 0;
        filled_ = 0;
    }
    std::vector<std::uint8_t> out_;
    std::uint8_t byte_ = 0;
    unsigned filled_ = 0;
};

std::vector<std::uint8_t> scan_header(unsigned ss, unsigned se) {
    // One component (1), tables DC 0 / AC 0, spectral band ss..se, no successive approximation.
    return {1, 1, 0x00, static_cast<std::uint8_t>(ss), static_cast<std::uint8_t>(se), 0x00};
}

}  // namespace

std::vector<std::uint8_t> scan_heavy_jpeg(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t ac_scans) {
    const std::uint64_t blocks = std::uint64_t{(width + 7) / 8} * ((height + 7) / 8);
    Bytes jpeg;
    jpeg.u16(0xFFD8);
    std::vector<std::uint8_t> dqt{0x00};
    dqt.resize(65, 1);
    jpeg.segment(0xFFDB, dqt);
    jpeg.segment(0xFFC2, {8, static_cast<std::uint8_t>(height >> 8),
                          static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(width >> 8),
                          static_cast<std::uint8_t>(width), 1, 1, 0x11, 0});
    // DC table: the one difference, 0, coded "0".
    std::vector<std::uint8_t> dc{0x00, 1};
    dc.resize(17, 0);
    dc.push_back(0);
    jpeg.segment(0xFFC4, dc);
    // AC table: the fifteen end-of-band runs EOB0..EOB14 (symbol r << 4), 4 bits each, coded
    // 0000..1110 in symbol order.
    std::vector<std::uint8_t> ac{0x10, 0, 0, 0, 15};
    ac.resize(17, 0);
    for (unsigned r = 0; r < 15; ++r)
        ac.push_back(static_cast<std::uint8_t>(r << 4));
    jpeg.segment(0xFFC4, ac);

    // Every block's DC difference is 0: the picture is level (128 once shifted back).
    jpeg.segment(0xFFDA, scan_header(0, 0));
    BitWriter dc_bits;
    for (std::uint64_t i = 0; i < blocks; ++i)
        dc_bits.put(0, 1);
    jpeg.append(dc_bits.finish());

    // An AC scan: every block empty, as runs of at most 32767 blocks (EOBr with r extra bits
    // counts 2^r plus those bits).
    BitWriter ac_bits;
    for (std::uint64_t left = blocks; left > 0;) {
        const auto run = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 32767));
        const unsigned r = static_cast<unsigned>(std::bit_width(run)) - 1;
        ac_bits.put(r, 4);
        ac_bits.put(run - (1u << r), r);
        left -= run;
    }
    const std::vector<std::uint8_t> ac_data = ac_bits.finish();
    for (std::uint32_t i = 0; i < ac_scans; ++i) {
        jpeg.segment(0xFFDA, scan_header(1, 63));
        jpeg.append(ac_data);
    }
    jpeg.u16(0xFFD9);
    return jpeg.take();
}

}  // namespace yelt::test_support
