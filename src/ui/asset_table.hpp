#pragma once
// The compiled-in page: every file of the page, Brotli-compressed, in a read-only table keyed by
// request path, and the rules by which the shell's own URI scheme answers a request from it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yelt::ui {

// The policy every HTML response carries: only the application's own origin, plus data URLs for
// images (QR codes, screenshots) and inline styles.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

// The page's entry, and the last fall-back for a path that is in no form in the table.
inline constexpr std::string_view kIndexPath = "/index.html";

// One file of the page.
struct AssetRecord {
    std::string_view path;  // always begins with "/"
    std::string_view mime;
    std::span<const std::uint8_t> compressed;  // Brotli
    std::size_t expanded_size;
};

// Content-security hashes ("'sha256-...'") of the inline scripts of one page.
struct PageCspHashes {
    std::string_view path;
    std::span<const std::string_view> hashes;
};

// What the shell answers a request with.
struct ServedAsset {
    std::string_view path;  // the table entry that answered (after the fall-backs)
    std::vector<std::uint8_t> bytes;
    std::string_view mime;
    std::string csp;  // the Content-Security-Policy header of an HTML response; empty otherwise
};

// FNV-1a over the seed's four bytes (least significant first), then the path's bytes, mixed. The
// build step picks the seed so that every path of the table lands in a slot of its own.
[[nodiscard]] constexpr std::uint32_t asset_path_hash(std::uint32_t seed, std::string_view path) {
    std::uint32_t h = 0x811c9dc5u;
    auto mix = [&h](std::uint8_t byte) {
        h ^= byte;
        h *= 0x01000193u;
    };
    for (int i = 0; i < 4; ++i)
        mix(static_cast<std::uint8_t>(seed >> (8 * i)));
    for (char c : path)
        mix(static_cast<std::uint8_t>(c));
    // MurmurHash3's mixer, so that the low bits taken for the slot depend on every input bit.
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

class AssetTable {
  public:
    // `slots` maps asset_path_hash(seed, path) % slots.size() to an index into `records`, or -1.
    constexpr AssetTable(std::span<const AssetRecord> records, std::span<const std::int16_t> slots,
                         std::uint32_t seed, std::span<const std::string_view> script_hashes,
                         std::span<const PageCspHashes> page_hashes)
        : records_(records),
          slots_(slots),
          seed_(seed),
          script_hashes_(script_hashes),
          page_hashes_(page_hashes) {}

    // The entry of exactly this path, in constant time; null when the table has none.
    [[nodiscard]] const AssetRecord* find(std::string_view path) const;

    // The expanded bytes of the entry, decompressed afresh into a new buffer on every call; nothing
    // when the path is not in the table (or, a build fault, its bytes do not decompress).
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

    // Every entry, with its compressed bytes.
    [[nodiscard]] std::span<const AssetRecord> entries() const { return records_; }

    // The hashes that apply to every page, followed by those of the page at `path`.
    [[nodiscard]] std::vector<std::string_view> csp_hashes(std::string_view path) const;

    // The policy header of the page at `path`: the fixed policy with its hashes added as script
    // sources.
    [[nodiscard]] std::string content_security_policy(std::string_view path) const;

    // Answers a request: the path itself, else the path with ".html", else the path followed by
    // "/index.html", else "/index.html". Fails only when the table has no "/index.html".
    [[nodiscard]] std::expected<ServedAsset, std::string> serve(
        std::string_view request_path) const;

  private:
    std::span<const AssetRecord> records_;
    std::span<const std::int16_t> slots_;
    std::uint32_t seed_;
    std::span<const std::string_view> script_hashes_;
    std::span<const PageCspHashes> page_hashes_;
};

}  // namespace yelt::ui
