#pragma once

// Managed state: values registered with the shell once, by their type, and read by command
// handlers. A second registration of a type keeps the first value.

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace nuvor_desktop {

class StateRegistry {
public:
    // Returns false (and drops `value`) when a value of type T is already registered.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mu_);
        return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mu_);
        const auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end())
            return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    mutable std::mutex mu_;
    std::unordered_map<std::type_index, std::any> values_;
};

} // namespace nuvor_desktop
