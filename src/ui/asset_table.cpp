/*
 * Looks up, decompresses and serves the compiled-in page files. find hashes a path with the
 * table's seed into one slot, reads the record index stored there and confirms the record's own
 * path. A path not in the table therefore misses even when it hashes to a used slot. get expands a
 * record with Brotli. serve tries fall-back paths through find and get and gives HTML answers the
 * policy built from csp_hashes.
 */
#include "ui/asset_table.hpp"

#include <brotli/decode.h>

namespace yelt::ui {

const AssetRecord* AssetTable::find(std::string_view path) const {
    if (slots_.empty()) return nullptr;
    auto index = slots_[asset_path_hash(seed_, path) % slots_.size()];
    // A slot holding -1, or any index past the records, is a miss.
    if (index < 0 || static_cast<std::size_t>(index) >= records_.size()) return nullptr;
    const AssetRecord& record = records_[static_cast<std::size_t>(index)];
    return record.path == path ? &record : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
    const AssetRecord* record = find(path);
    if (record == nullptr) return std::nullopt;
    // One byte more than expected, so that an entry longer than recorded fails instead of being
    // cut.
    std::vector<std::uint8_t> bytes(record->expanded_size + 1);
    std::size_t size = bytes.size();
    auto result = BrotliDecoderDecompress(record->compressed.size(), record->compressed.data(),
                                          &size, bytes.data());
    // Anything other than success fails, including output longer than the buffer, as does a length
    // differing from expanded_size.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != record->expanded_size)
        return std::nullopt;
    bytes.resize(size);
    return bytes;
}

std::vector<std::string_view> AssetTable::csp_hashes(std::string_view path) const {
    std::vector<std::string_view> hashes(script_hashes_.begin(), script_hashes_.end());
    for (const PageCspHashes& page : page_hashes_) {
        if (page.path == path) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
    }
    return hashes;
}

std::string AssetTable::content_security_policy(std::string_view path) const {
    std::string policy(kContentSecurityPolicy);
    auto hashes = csp_hashes(path);
    // With no hashes the fixed policy is returned as it is, with no script-src directive.
    if (hashes.empty()) return policy;
    // Hashes 'sha256-a' and 'sha256-b' append "; script-src 'self' 'sha256-a' 'sha256-b'".
    policy += "; script-src 'self'";
    for (std::string_view hash : hashes) {
        policy += ' ';
        policy += hash;
    }
    return policy;
}

std::expected<ServedAsset, std::string> AssetTable::serve(std::string_view request_path) const {
    // For "/about" the order is "/about", "/about.html", "/about/index.html", then "/index.html".
    const std::string candidates[] = {
        std::string(request_path),
        std::string(request_path) + ".html",
        std::string(request_path) + "/index.html",
        std::string(kIndexPath),
    };
    for (const std::string& candidate : candidates) {
        const AssetRecord* record = find(candidate);
        if (record == nullptr) continue;
        // get repeats the lookup and decompresses anew.
        auto bytes = get(record->path);
        if (!bytes) continue;  // a corrupt entry is a build fault: answer as if it were absent
        ServedAsset served{record->path, std::move(*bytes), record->mime, {}};
        if (record->mime == "text/html") served.csp = content_security_policy(record->path);
        return served;
    }
    // Reached only when every candidate, "/index.html" included, failed in find or get.
    return std::unexpected("the page has no " + std::string(kIndexPath));
}

}  // namespace yelt::ui
