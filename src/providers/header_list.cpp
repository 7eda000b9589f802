/*
 * Keeps the header lines curl copied for one request and, when destroyed, wipes each line in place
 * with crypto::wipe, showing it to the optional observer, before freeing the list.
 */
#include "providers/header_list.hpp"

#include <cstdint>
#include <cstring>

#include <curl/curl.h>

#include "common/secret_bytes.hpp"

namespace yelt::providers {

HeaderList::~HeaderList() {
    for (curl_slist* node = list_; node != nullptr; node = node->next) {
        // Measured before wiping, since wiped bytes could end the string early.
        const std::size_t length = std::strlen(node->data);
        crypto::wipe({reinterpret_cast<std::uint8_t*>(node->data), length});
        if (on_wiped_) on_wiped_({node->data, length});
    }
    curl_slist_free_all(list_);
}

bool HeaderList::append(const char* line) {
    curl_slist* grown = curl_slist_append(list_, line);
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
}

}  // namespace yelt::providers
