#pragma once

// What the shell keeps to deliver channel messages and app-wide events to its windows' pages:
// which windows have a page, the number of each window's current page load, each channel's next
// message index and the deliveries queued for the page. A reloaded page numbers its channels
// from 1 again, so a channel is named by its window, the load number of the page that created
// it and its id: a push to, or the end of, a channel of an older page is refused (the stream
// that sends on it ends), and a new page drops what was still queued for the old one. Thread-
// safe; the toolkit runs the deliveries on its loop.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nuvor_desktop {

class PageChannels {
public:
    // What a push, an end or an event did: whether it was queued, and whether the window's
    // deliveries must be scheduled (they were not yet).
    struct Queued {
        bool accepted = false;
        bool schedule = false;
    };

    // The window's web view exists; its first page is not loaded yet.
    void view_opened(const std::string& window);
    // The window's web view is gone: its channels fail from now on and its queue is dropped. A
    // later window of the same label numbers its pages on from the last one.
    void view_gone(const std::string& window);
    // A new page of the window committed: its load number, one more than the last. The older
    // pages' channels fail from now on; what was queued for them is dropped.
    std::uint64_t page_loaded(const std::string& window);
    // The load number of the window's current page; 0 before the first or without the window.
    std::uint64_t page_load(const std::string& window) const;

    // Queues message number n of the channel (from 0, in push order) for the window's current
    // page, when `page_load` is that page's and the channel was not ended.
    Queued push(const std::string& window, std::uint64_t page_load, std::uint32_t channel,
                std::string_view json_message);
    // Queues the channel's end (after its last message) and refuses its later pushes.
    Queued end(const std::string& window, std::uint64_t page_load, std::uint32_t channel);
    // Queues an app-wide event item for the window's current page.
    Queued event(const std::string& window, std::string item);
    // The window's queued deliveries, in order, as JSON items; the next one is scheduled anew.
    std::vector<std::string> take(const std::string& window);

private:
    struct Page {
        std::uint64_t load = 0;
        bool open = false; // the window's web view exists
        std::map<std::uint32_t, std::uint64_t> next_index;
        std::set<std::uint32_t> ended;
        std::vector<std::string> queued;
        bool scheduled = false;
    };
    // The window's page when `page_load` is its current one; else null.
    Page* current(const std::string& window, std::uint64_t page_load);
    static Queued queue(Page& page, std::string item);

    mutable std::mutex mu_;
    std::map<std::string, Page, std::less<>> pages_;
};

} // namespace nuvor_desktop
