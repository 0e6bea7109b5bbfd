/*
 * Queues JSON items for the page in each window until a delivery takes them. Channel messages
 * carry the page load they were made for and are dropped once the window has closed or loaded
 * another page; events go to whichever page is open. Each queueing call also tells the caller
 * whether to schedule a delivery.
 */
#include "nuvor_desktop/page_channels.hpp"

#include <utility>

#include <fmt/format.h>

namespace nuvor_desktop {

void PageChannels::view_opened(const std::string& window) {
    std::lock_guard lock(mu_);
    pages_[window].open = true;
}

void PageChannels::view_gone(const std::string& window) {
    std::lock_guard lock(mu_);
    const auto found = pages_.find(window);
    if (found == pages_.end())
        return;
    // The load count stays: a later window of the same label goes on from it, so no channel of
    // this one comes back to life.
    Page& page = found->second;
    page = Page{page.load, false, {}, {}, {}, page.scheduled};
}

// Returns 0 when no page is open. A load count of 3 becomes 4, and pushes that still carry 3 are
// dropped from then on.
std::uint64_t PageChannels::page_loaded(const std::string& window) {
    std::lock_guard lock(mu_);
    const auto found = pages_.find(window);
    if (found == pages_.end() || !found->second.open)
        return 0;
    Page& page = found->second;
    // A delivery already scheduled still runs; it finds nothing queued.
    page = Page{page.load + 1, true, {}, {}, {}, page.scheduled};
    return page.load;
}

std::uint64_t PageChannels::page_load(const std::string& window) const {
    std::lock_guard lock(mu_);
    const auto found = pages_.find(window);
    return found == pages_.end() || !found->second.open ? 0 : found->second.load;
}

// The caller must hold the lock, also while it uses the returned pointer.
PageChannels::Page* PageChannels::current(const std::string& window, std::uint64_t page_load) {
    const auto found = pages_.find(window);
    if (found == pages_.end() || !found->second.open || found->second.load != page_load)
        return nullptr;
    return &found->second;
}

PageChannels::Queued PageChannels::queue(Page& page, std::string item) {
    page.queued.push_back(std::move(item));
    // Of three items queued in a row only the first asks for a delivery; take clears the flag, so
    // the next item asks again.
    const bool schedule = !page.scheduled;
    page.scheduled = true;
    return {true, schedule};
}

PageChannels::Queued PageChannels::push(const std::string& window, std::uint64_t page_load,
                                        std::uint32_t channel, std::string_view json_message) {
    std::lock_guard lock(mu_);
    Page* page = current(window, page_load);
    if (page == nullptr || page->ended.contains(channel))
        return {};
    // Each channel counts its own messages from 0. The message is inserted as it is, so it must
    // already be valid JSON.
    const std::uint64_t index = page->next_index[channel]++;
    return queue(*page, fmt::format("{{\"c\":{},\"p\":{{\"index\":{},\"message\":{}}}}}", channel, index,
                                    json_message));
}

PageChannels::Queued PageChannels::end(const std::string& window, std::uint64_t page_load,
                                       std::uint32_t channel) {
    std::lock_guard lock(mu_);
    Page* page = current(window, page_load);
    if (page == nullptr || !page->ended.insert(channel).second)
        return {};
    // The end item carries the number of messages queued: after indices 0, 1 and 2 it is 3, and
    // without messages 0. The counter can go, since the ended set blocks later pushes.
    const std::uint64_t count = page->next_index[channel];
    page->next_index.erase(channel);
    return queue(*page, fmt::format("{{\"c\":{},\"p\":{{\"index\":{},\"end\":true}}}}", channel, count));
}

PageChannels::Queued PageChannels::event(const std::string& window, std::string item) {
    std::lock_guard lock(mu_);
    const auto found = pages_.find(window);
    if (found == pages_.end() || !found->second.open)
        return {};
    return queue(found->second, std::move(item));
}

std::vector<std::string> PageChannels::take(const std::string& window) {
    std::lock_guard lock(mu_);
    const auto found = pages_.find(window);
    if (found == pages_.end())
        return {};
    // Cleared under the same lock that empties the queue, so an item queued after this asks for a
    // delivery of its own.
    found->second.scheduled = false;
    return std::exchange(found->second.queued, {});
}

} // namespace nuvor_desktop
