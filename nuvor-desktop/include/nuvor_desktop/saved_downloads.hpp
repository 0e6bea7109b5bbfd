#pragma once

// The files the download commands saved in this run: only these may be revealed. Registered
// first at start-up, so downloads work even when the store does not open.

#include <filesystem>
#include <mutex>
#include <set>

namespace nuvor_desktop {

class SavedDownloadsRegistry {
public:
    void insert(std::filesystem::path path) {
        std::lock_guard lock(mu_);
        paths_.insert(std::move(path));
    }
    bool contains(const std::filesystem::path& path) const {
        std::lock_guard lock(mu_);
        return paths_.contains(path);
    }

private:
    mutable std::mutex mu_;
    std::set<std::filesystem::path> paths_;
};

} // namespace nuvor_desktop
