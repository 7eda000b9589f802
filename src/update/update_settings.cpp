/*
 * Returns the build-time host, key and domain as views of string literals, and the build stops
 * when any is undefined.
 */
#include "update/update_settings.hpp"

#ifndef YELT_UPDATE_HOST
#error "YELT_UPDATE_HOST must be defined by the build"
#endif
#ifndef YELT_UPDATE_PUBLIC_KEY
#error "YELT_UPDATE_PUBLIC_KEY must be defined by the build"
#endif
#ifndef YELT_DOWNLOAD_DOMAIN
#error "YELT_DOWNLOAD_DOMAIN must be defined by the build"
#endif

namespace yelt::update {

std::string_view update_host() {
    return YELT_UPDATE_HOST;
}

std::string_view update_public_key_b64() {
    return YELT_UPDATE_PUBLIC_KEY;
}

std::string_view download_domain() {
    return YELT_DOWNLOAD_DOMAIN;
}

std::string update_base_url() {
    return "https://" + std::string(update_host());
}

std::string manifest_url(std::string_view base_url) {
    return std::string(base_url) + std::string(kManifestPath);
}

}  // namespace yelt::update
