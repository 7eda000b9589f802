#pragma once
// The shell's registry of managed state: start-up puts each shared object in once, commands find
// it by its type.

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace yelt::platform {

// Thread-safe. A type is managed at most once; a later manage() of the same type is refused.
class StateRegistry {
  public:
    template <typename T>
    bool manage(std::shared_ptr<T> state) {
        std::scoped_lock lock(mutex_);
        return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
    }

    // The state of that type; null until it is managed.
    template <typename T>
    [[nodiscard]] std::shared_ptr<T> find() const {
        std::scoped_lock lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::any> states_;
};

}  // namespace yelt::platform
