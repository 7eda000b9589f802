#pragma once
// A grey progressive JPEG written scan by scan: one DC scan, then as many full AC scans as asked,
// each only a few dozen bytes (every block is an end-of-band run) while the decoder still walks
// every block of the image for it. Repeating a first AC scan is a legal progression to decoders,
// so such files decode, slowly, unless the decoder limits the number of scans.

#include <cstdint>
#include <vector>

namespace yelt::test_support {

// The whole picture is mid-grey (128).
[[nodiscard]] std::vector<std::uint8_t> scan_heavy_jpeg(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t ac_scans);

}  // namespace yelt::test_support
