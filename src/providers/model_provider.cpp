/*
 * Gives the text shown for a chat failure, whichever alternative it holds.
 */
#include "providers/model_provider.hpp"

namespace yelt::providers {

std::string ChatError::display() const {
    if (const auto* error = std::get_if<AppError>(&error_)) return error->display();
    return std::get<std::string>(error_);
}

}  // namespace yelt::providers
