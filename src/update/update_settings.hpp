#pragma once
// The update server and the trust placed in its manifests, fixed when the program is built (CMake
// cache variables YELT_UPDATE_HOST and YELT_UPDATE_PUBLIC_KEY).

#include <string>
#include <string_view>

namespace yelt::update {

inline constexpr std::string_view kManifestPath = "/relay/v1/manifest";

// The host name of the maker's update server, e.g. "updates.pelora.example".
[[nodiscard]] std::string_view update_host();
// The Ed25519 key that signs manifests, as 44 characters of standard base64; empty when the build
// was given none (every manifest is then refused).
[[nodiscard]] std::string_view update_public_key_b64();
// The domain that download pages must be on (itself or a subdomain); lower case.
[[nodiscard]] std::string_view download_domain();

// "https://" and the update host: where the manifest is fetched from.
[[nodiscard]] std::string update_base_url();
// The base (scheme and authority, no final "/") followed by the manifest's path.
[[nodiscard]] std::string manifest_url(std::string_view base_url);

}  // namespace yelt::update
