/*
 * Answers every chat request with an error carrying the fixed unavailable text, ignoring the
 * request.
 */
#include "providers/yelt_cloud_provider.hpp"

namespace yelt::providers {

boost::asio::awaitable<ChatResult> YeltCloudProvider::chat(ModelRequest /*request*/) const {
    co_return std::unexpected(ChatError::message(std::string(kYeltCloudUnavailable)));
}

}  // namespace yelt::providers
