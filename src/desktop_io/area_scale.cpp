#include "desktop_io/area_scale.hpp"

#include <algorithm>

namespace yelt::desktop_io {
namespace {

// Rows are weighted in 1/256ths (a sum of weighted bytes fits 16 bits), columns in 1/65536ths
// (the product of both fits 32 bits).
constexpr std::uint32_t kRowTotal = 256;
constexpr std::uint32_t kColumnTotal = 65536;
constexpr int kShift = 24;  // log2(kRowTotal * kColumnTotal)

void weigh_row(std::uint16_t* __restrict row, const std::uint8_t* __restrict s, std::size_t n,
               std::uint16_t w) {
    for (std::size_t i = 0; i < n; ++i)
        row[i] = static_cast<std::uint16_t>(w * s[i]);
}

void add_row(std::uint16_t* __restrict row, const std::uint8_t* __restrict s, std::size_t n,
             std::uint16_t w) {
    for (std::size_t i = 0; i < n; ++i)
        row[i] = static_cast<std::uint16_t>(row[i] + w * s[i]);
}

}  // namespace

namespace {

// Every new pixel of a row weighs `taps` old ones (padded with zero weights). Inlined into callers
// that pass a fixed count, so the compiler can unroll and vectorise the four channels there.
[[gnu::always_inline]] inline void reduce_columns_with(const std::uint16_t* __restrict row,
                                                       std::uint8_t* __restrict out,
                                                       std::uint32_t to, std::uint32_t taps,
                                                       const std::uint32_t* __restrict first,
                                                       const std::uint32_t* __restrict weights) {
    for (std::uint32_t x = 0; x < to; ++x) {
        const std::uint32_t* wx = weights + std::size_t{x} * taps;
        const std::uint16_t* p = row + std::size_t{first[x]} * 4;
        std::uint32_t a[4] = {1u << (kShift - 1), 1u << (kShift - 1), 1u << (kShift - 1),
                              1u << (kShift - 1)};
        for (std::uint32_t k = 0; k < taps; ++k) {
            for (int c = 0; c < 4; ++c)
                a[c] += wx[k] * p[k * 4 + c];
        }
        for (int c = 0; c < 4; ++c)
            out[x * 4 + c] = static_cast<std::uint8_t>(a[c] >> kShift);
    }
}

template <std::uint32_t taps>
void reduce_columns_fixed(const std::uint16_t* row, std::uint8_t* out, std::uint32_t to,
                          const std::uint32_t* first, const std::uint32_t* weights) {
    reduce_columns_with(row, out, to, taps, first, weights);
}

void reduce_columns_any(const std::uint16_t* row, std::uint8_t* out, std::uint32_t to,
                        std::uint32_t taps, const std::uint32_t* first,
                        const std::uint32_t* weights) {
    reduce_columns_with(row, out, to, taps, first, weights);
}

}  // namespace

void AreaScaler::reduce_columns(const std::uint16_t* row, std::uint8_t* out) const {
    const std::uint32_t* first = columns_.first.data();
    const std::uint32_t* weights = columns_.weights.data();
    switch (columns_.taps) {
        case 2:
            return reduce_columns_fixed<2>(row, out, columns_.to, first, weights);
        case 3:
            return reduce_columns_fixed<3>(row, out, columns_.to, first, weights);
        case 4:
            return reduce_columns_fixed<4>(row, out, columns_.to, first, weights);
        case 5:
            return reduce_columns_fixed<5>(row, out, columns_.to, first, weights);
        default:
            return reduce_columns_any(row, out, columns_.to, columns_.taps, first, weights);
    }
}

void AreaScaler::make_taps(Taps& taps, std::uint32_t from, std::uint32_t to, std::uint32_t total) {
    if (taps.from == from && taps.to == to) return;
    taps.from = from;
    taps.to = to;
    // In units of 1/(from * to) of the picture: new pixel i covers [i * from, (i + 1) * from),
    // old pixel j covers [j * to, (j + 1) * to).
    taps.taps = 1;
    for (std::uint32_t i = 0; i < to; ++i) {
        const std::uint64_t begin = std::uint64_t{i} * from;
        const auto count = static_cast<std::uint32_t>((begin + from - 1) / to - begin / to + 1);
        taps.taps = std::max(taps.taps, count);
    }
    taps.first.assign(to, 0);
    taps.weights.assign(std::size_t{to} * taps.taps, 0);
    for (std::uint32_t i = 0; i < to; ++i) {
        const std::uint64_t begin = std::uint64_t{i} * from;
        const std::uint64_t end = begin + from;
        const auto low = static_cast<std::uint32_t>(begin / to);
        const auto high = static_cast<std::uint32_t>((end - 1) / to);
        // Near the far edge the window starts earlier, its first weights staying zero.
        const std::uint32_t first = std::min(low, from - taps.taps);
        taps.first[i] = first;
        std::uint32_t* weights = taps.weights.data() + std::size_t{i} * taps.taps;
        std::uint32_t sum = 0;
        std::uint32_t largest = low - first;
        for (std::uint32_t j = low; j <= high; ++j) {
            const std::uint64_t overlap = std::min<std::uint64_t>(end, std::uint64_t{j + 1} * to) -
                                          std::max<std::uint64_t>(begin, std::uint64_t{j} * to);
            const auto weight = static_cast<std::uint32_t>((overlap * total + from / 2) / from);
            weights[j - first] = weight;
            if (weight > weights[largest]) largest = j - first;
            sum += weight;
        }
        // Rounding may leave the sum a little off: the largest share takes the difference.
        weights[largest] += total - sum;
    }
}

bool AreaScaler::scale(const std::uint8_t* src, std::size_t src_stride, std::uint32_t sw,
                       std::uint32_t sh, std::uint8_t* dst, std::size_t dst_stride,
                       std::uint32_t dw, std::uint32_t dh) {
    if (dw == 0 || dh == 0 || dw > sw || dh > sh) return false;
    make_taps(columns_, sw, dw, kColumnTotal);
    make_taps(rows_, sh, dh, kRowTotal);
    const std::size_t row_bytes = std::size_t{sw} * 4;
    row_.resize(row_bytes);
    std::uint16_t* __restrict row = row_.data();
    for (std::uint32_t y = 0; y < dh; ++y) {
        // The rows this one covers, weighted: one pass over whole rows, which vectorises.
        const std::uint32_t* wy = rows_.weights.data() + std::size_t{y} * rows_.taps;
        const std::uint32_t ny = rows_.taps;
        const std::uint8_t* s = src + std::size_t{rows_.first[y]} * src_stride;
        weigh_row(row, s, row_bytes, static_cast<std::uint16_t>(wy[0]));
        for (std::uint32_t k = 1; k < ny; ++k) {
            if (wy[k] == 0) continue;
            add_row(row, s + k * src_stride, row_bytes, static_cast<std::uint16_t>(wy[k]));
        }
        reduce_columns(row, dst + std::size_t{y} * dst_stride);
    }
    return true;
}

}  // namespace yelt::desktop_io
