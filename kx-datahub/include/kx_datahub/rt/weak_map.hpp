#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace kx_datahub::rt {

// Keyed shared values that live only as long as someone outside the map holds them.
// Expired entries are pruned as they are met.
template <class K, class V, class Compare = std::less<>>
class WeakKeyedMap {
public:
    std::shared_ptr<V> get(const K& key) const {
        std::lock_guard lock(mu_);
        auto it = map_.find(key);
        if (it == map_.end()) {
            return nullptr;
        }
        auto v = it->second.lock();
        if (!v) {
            map_.erase(it);
        }
        return v;
    }

    // The live value under `key`, or a new one from `make()` stored under it. Answers
    // whether the value was made by this call.
    template <class F>
    std::pair<std::shared_ptr<V>, bool> get_or_insert_with(const K& key, F make) {
        std::lock_guard lock(mu_);
        auto it = map_.find(key);
        if (it != map_.end()) {
            if (auto v = it->second.lock()) {
                return {std::move(v), false};
            }
        }
        std::shared_ptr<V> v = make();
        map_.insert_or_assign(key, std::weak_ptr<V>(v));
        return {std::move(v), true};
    }

    void insert(const K& key, const std::shared_ptr<V>& value) {
        std::lock_guard lock(mu_);
        map_.insert_or_assign(key, std::weak_ptr<V>(value));
    }

    // Removes the entry, but only while it still refers to `value` when one is given.
    void remove(const K& key, const V* value = nullptr) {
        std::lock_guard lock(mu_);
        auto it = map_.find(key);
        if (it == map_.end()) {
            return;
        }
        if (value) {
            auto cur = it->second.lock();
            if (cur && cur.get() != value) {
                return;
            }
        }
        map_.erase(it);
    }

    // The number of live entries (expired ones are pruned).
    std::size_t size() const {
        std::lock_guard lock(mu_);
        for (auto it = map_.begin(); it != map_.end();) {
            it = it->second.expired() ? map_.erase(it) : std::next(it);
        }
        return map_.size();
    }

private:
    mutable std::mutex mu_;
    mutable std::map<K, std::weak_ptr<V>, Compare> map_;
};

} // namespace kx_datahub::rt
