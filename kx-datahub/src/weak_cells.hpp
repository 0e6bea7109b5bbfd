#pragma once
// Maps of weakly held cells keyed by what they serve: an entry lives as long as somebody holds
// its cell, and dead entries are pruned whenever the map is used.

#include <memory>
#include <unordered_map>

namespace kx_datahub::detail {

template <class K, class V, class H>
void prune(std::unordered_map<K, std::weak_ptr<V>, H>& map) {
    std::erase_if(map, [](const auto& entry) { return entry.second.expired(); });
}

// The live cell under `key`, or a new one from `make` left in its place; dead entries are
// pruned first.
template <class K, class V, class H, class Make>
std::shared_ptr<V> live_or_new(std::unordered_map<K, std::weak_ptr<V>, H>& map, const K& key, Make make) {
    prune(map);
    if (auto it = map.find(key); it != map.end()) {
        if (auto v = it->second.lock()) {
            return v;
        }
    }
    std::shared_ptr<V> v = make();
    map.insert_or_assign(key, v);
    return v;
}

} // namespace kx_datahub::detail
