#pragma once
// Reduction of a picture by area averaging: every new pixel is the mean of the part of the
// picture it covers, so a line thinner than the reduction still shows with its share of the
// brightness instead of vanishing between two samples (as with a two-tap filter).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace yelt::desktop_io {

// Not thread-safe; keeps its weights and row buffer for the next picture of the same sizes.
class AreaScaler {
  public:
    // Scales 4-byte pixels (any channel order) from `sw` x `sh` to `dw` x `dh`; false when the
    // target is empty or larger than the source in either direction.
    bool scale(const std::uint8_t* src, std::size_t src_stride, std::uint32_t sw, std::uint32_t sh,
               std::uint8_t* dst, std::size_t dst_stride, std::uint32_t dw, std::uint32_t dh);

  private:
    // For each new pixel along one direction: the first of the `taps` old pixels it is made of
    // and their weights (zero for those it does not cover), summing to `total`.
    struct Taps {
        std::uint32_t from = 0;  // old size
        std::uint32_t to = 0;    // new size
        std::uint32_t taps = 0;
        std::vector<std::uint32_t> first;
        std::vector<std::uint32_t> weights;  // `taps` per new pixel
    };
    void reduce_columns(const std::uint16_t* row, std::uint8_t* out) const;
    static void make_taps(Taps& taps, std::uint32_t from, std::uint32_t to, std::uint32_t total);

    Taps columns_;
    Taps rows_;
    std::vector<std::uint16_t> row_;  // one new row before the columns are reduced
};

}  // namespace yelt::desktop_io
