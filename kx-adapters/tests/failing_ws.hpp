#pragma once
// A connection for the stream loop's wrapper seam: its text sends fail on demand before
// anything reaches the wire; everything else goes to the real connection underneath.

#include "kx_adapters/ws.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace adapters_test {

class FailingSends final : public kx_adapters::proxy::WsStream {
public:
    using WsError = kx_adapters::proxy::WsError;
    using WsFrame = kx_adapters::proxy::WsFrame;
    using WsMessage = kx_adapters::proxy::WsMessage;
    template <class T>
    using WsResult = kx_adapters::proxy::WsResult<T>;
    template <class T>
    using Task = kx_datahub::rt::Task<T>;

    FailingSends(std::unique_ptr<WsStream> inner, bool fail_sends)
        : inner_(std::move(inner)), fail_sends_(fail_sends) {}

    Task<WsResult<WsFrame>> next_frame() override { return inner_->next_frame(); }
    Task<WsResult<WsMessage>> read() override { return inner_->read(); }
    Task<WsResult<void>> write_text(std::string text) override {
        if (fail_sends_)
            return refused();
        return inner_->write_text(std::move(text));
    }
    Task<WsResult<void>> ping(std::string payload) override { return inner_->ping(std::move(payload)); }
    void on_control_frame(std::function<void()> observer) override {
        inner_->on_control_frame(std::move(observer));
    }
    Task<void> close() override { return inner_->close(); }
    void drop() override { inner_->drop(); }

private:
    static Task<WsResult<void>> refused() {
        co_return tl::unexpected(WsError{WsError::Kind::Io, "Broken pipe", 0});
    }

    std::unique_ptr<WsStream> inner_;
    bool fail_sends_;
};

// A wrapper for the seam: the first connection it sees fails its sends, the later ones pass.
inline kx_adapters::proxy::WsStreamWrap
fail_first_connection_sends(std::shared_ptr<std::atomic<int>> opened) {
    return [opened = std::move(opened)](std::unique_ptr<kx_adapters::proxy::WsStream> ws) {
        const bool first = ++*opened == 1;
        return std::make_unique<FailingSends>(std::move(ws), first);
    };
}

} // namespace adapters_test
