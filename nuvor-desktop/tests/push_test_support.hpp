#pragma once

// Shared by the push tests: a runtime, a loopback service, channel records and the captured
// diagnostic lines.

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx_adapters/proxy.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/diagnostics.hpp"
#include "nuvor_desktop/push_channels/delivery.hpp"
#include "testkit/http_server.hpp"
#include "testkit/paths.hpp"

namespace pushtest {

namespace rt = kx_datahub::rt;
using kx_storage::HistoryItem;
using kx_storage::NotificationChannelRecord;
using nuvor_desktop::push_channels::DeliveryResult;
using nuvor_desktop::push_channels::PushDelivery;

inline std::string testdata_text(const std::string& relative) {
    std::ifstream in(std::string(NUVOR_TESTDATA_DIR) + "/" + relative, std::ios::binary);
    EXPECT_TRUE(in) << relative;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stored signal of the golden WEBHOOK body (testdata/push/webhook_signal_body.json).
inline HistoryItem golden_item() {
    auto signal = kx_model::json::from_text<kx_rules::Signal>(testdata_text("rules/signal_full.json"));
    EXPECT_TRUE(signal);
    return HistoryItem{7, signal ? *signal : kx_rules::Signal{}, "FAILED notification daemon unavailable"};
}

inline NotificationChannelRecord channel_record(std::string name, std::string kind, std::string config_json,
                                                bool enabled = true) {
    return NotificationChannelRecord{"id-" + name, std::move(kind),        std::move(name),
                                     enabled,      std::move(config_json), 1700000000000};
}

// {"url":"<url>"} with the URL as a JSON string.
inline std::string url_config(std::string_view url) {
    return R"({"url":)" + kx_model::json::to_text(std::string(url)) + "}";
}

// A key source with one fixed key.
class FixedKey final : public kx_storage::ChannelKeySource {
public:
    explicit FixedKey(unsigned char fill) { key_.fill(fill); }
    tl::expected<kx_storage::ChannelKey, std::string> channel_key() override { return key_; }

private:
    kx_storage::ChannelKey key_{};
};

inline std::string outcome(const DeliveryResult& r) {
    return r ? std::string("sent") : r.error();
}

// Captures the diagnostic lines for the life of the test and leaves the network proxy off.
class PushTest : public ::testing::Test {
protected:
    rt::Runtime runtime{{2, 1}};
    testkit::HttpServer server;

    void SetUp() override {
        ASSERT_TRUE(kx_adapters::proxy::set_network_proxy(std::nullopt));
        nuvor_desktop::set_diag_capture([this](std::string_view line) {
            std::lock_guard lock(lines_mu_);
            lines_.emplace_back(line);
        });
    }
    void TearDown() override {
        nuvor_desktop::set_diag_capture({});
        ASSERT_TRUE(kx_adapters::proxy::set_network_proxy(std::nullopt));
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(lines_mu_);
        return lines_;
    }

    // Delivers "T" / "B" (and the item) through `delivery` and waits for the outcome.
    DeliveryResult deliver(const PushDelivery& delivery, const NotificationChannelRecord& ch,
                           const HistoryItem* item = nullptr, std::string_view title = "T",
                           std::string_view body = "B") {
        return rt::block_on(runtime, delivery.deliver_channel(ch, title, body, item));
    }

private:
    mutable std::mutex lines_mu_;
    std::vector<std::string> lines_;
};

} // namespace pushtest
