#pragma once
// What a phone reads from the pairing QR code: where to dial this PC, its public key, the relay
// and a fresh one-time token.

#include <string>
#include <string_view>
#include <vector>

#include "link/link_state.hpp"

namespace yelt::link {

// Random bytes in a pairing token; its text is their unpadded URL-safe base64 (32 characters).
inline constexpr std::size_t kPairingTokenBytes = 24;

// A new token stamped with the monotonic clock's now.
[[nodiscard]] PairingToken new_pairing_token();

// The compact JSON object {"addrs","pk","relay","token"}, keys in byte order; "relay" only when
// the relay URL is not blank once trimmed (it is written trimmed).
[[nodiscard]] std::string pairing_qr_payload(const std::vector<std::string>& addrs,
                                             std::string_view public_key_b64,
                                             std::string_view relay_url, std::string_view token);

}  // namespace yelt::link
