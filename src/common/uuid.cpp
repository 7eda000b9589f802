#include "common/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace yelt::uuid {

std::string new_uuid_v4() {
    // Draws from the operating system's random source (getrandom) on every call; one generator per
    // thread because a generator is not safe to share.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

}  // namespace yelt::uuid
