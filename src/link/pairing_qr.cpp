/*
 * Makes the one-time pairing token and the JSON text that the pairing QR code carries. The token
 * is kPairingTokenBytes random bytes with the steady clock's now; its generation is left at 0 for
 * the caller to set.
 */
#include "link/pairing_qr.hpp"

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json_value.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace yelt::link {

PairingToken new_pairing_token() {
    auto bytes = crypto::random_bytes(kPairingTokenBytes);
    PairingToken token{base64::encode_url(bytes), std::chrono::steady_clock::now()};
    return token;
}

std::string pairing_qr_payload(const std::vector<std::string>& addrs,
                               std::string_view public_key_b64, std::string_view relay_url,
                               std::string_view token) {
    json::Array list;
    list.reserve(addrs.size());
    for (const auto& address : addrs)
        list.emplace_back(address);
    json::Object payload;
    payload.emplace("addrs", std::move(list));
    payload.emplace("pk", public_key_b64);
    // A relay of only spaces counts as none, so the key is left out rather than written empty.
    auto relay = text::trim(relay_url);
    if (!relay.empty()) payload.emplace("relay", relay);
    payload.emplace("token", token);
    return json::to_string(json::Value(std::move(payload)));
}

}  // namespace yelt::link
