#pragma once
// Random identifiers: device ids, task ids, frame ids and transfer ids.

#include <string>

namespace yelt::uuid {

// A random (version 4) UUID in its usual text form: 36 characters, lower-case hexadecimal digits
// with hyphens, e.g. "3f2b8c1e-9a4d-4e6f-b2c1-0d9e8f7a6b5c".
[[nodiscard]] std::string new_uuid_v4();

}  // namespace yelt::uuid
