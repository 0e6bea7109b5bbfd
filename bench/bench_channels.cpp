// The push channel list beside its baseline, in the same run.
//
//   BM_ListSealedChannels: list_notification_channels of 200 channels whose configurations are
//     sealed: the query, the checks of each row and the unsealing (target: at most 2x the baseline).
//   BM_SelectChannelRows: the baseline, a raw SELECT of the same rows on a connection of its own,
//     each column copied out.
//   BM_SelectAndOpenChannelRows: the floor of a sealed list, the same SELECT with each sealed text
//     Base64-decoded and opened by the cipher library directly (one context, the key set once),
//     without the store's lock, checks and records.

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include "kx_model/base64.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "testkit/temp_dir.hpp"

namespace {

constexpr int kChannels = 200;

class FixedKey final : public kx_storage::ChannelKeySource {
public:
    tl::expected<kx_storage::ChannelKey, std::string> channel_key() override {
        kx_storage::ChannelKey key{};
        key.fill(0x5a);
        return key;
    }
};

// A store file holding the channels, and a raw connection to it.
struct ChannelFile {
    ChannelFile() {
        store = kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite").value();
        store->set_channel_key_source(std::make_shared<FixedKey>());
        for (int i = 0; i < kChannels; ++i) {
            const std::string config = fmt::format(
                R"({{"botToken":"{0}:AAH-bench-token-{0}","chatId":"-100{0}","template":"signal {{plan}}"}})",
                i);
            (void)store->save_notification_channel(
                {fmt::format("ch-{:03}", i), "telegram", fmt::format("Desk {}", i), i % 3 != 0, config, 0});
        }
        sqlite3_open_v2((dir / "nuvor.sqlite").c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr);
    }
    ~ChannelFile() { sqlite3_close_v2(raw); }

    testkit::TempDir dir;
    std::shared_ptr<kx_storage::SqliteStore> store;
    sqlite3* raw = nullptr;
};

ChannelFile& channel_file() {
    static ChannelFile file;
    return file;
}

void BM_ListSealedChannels(benchmark::State& state) {
    auto& file = channel_file();
    std::size_t n = 0;
    for (auto _ : state) {
        auto listed = file.store->list_notification_channels();
        n = listed ? listed->size() : 0;
        benchmark::DoNotOptimize(listed);
    }
    state.counters["channels"] = static_cast<double>(n);
}
BENCHMARK(BM_ListSealedChannels)->Unit(benchmark::kMicrosecond);

// One raw channel row, as the baselines read it.
struct RawRow {
    std::string id, kind, name, config;
    bool enabled;
    std::int64_t at;
};

// The list's SELECT on the raw connection, prepared once.
class RawRows {
public:
    RawRows() {
        sqlite3_prepare_v2(
            channel_file().raw,
            "SELECT id, kind, name, enabled, config_json, updated_at_ms FROM notification_channels "
            "ORDER BY updated_at_ms DESC, id ASC",
            -1, &stmt_, nullptr);
    }
    RawRows(const RawRows&) = delete;
    RawRows& operator=(const RawRows&) = delete;
    ~RawRows() { sqlite3_finalize(stmt_); }

    // Every row, its configuration as `config(id, stored text)` makes it.
    template <class Config>
    std::vector<RawRow> read(Config config) {
        std::vector<RawRow> rows;
        while (sqlite3_step(stmt_) == SQLITE_ROW) {
            auto text = [&](int col) {
                return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
            };
            RawRow row{text(0),
                       text(1),
                       text(2),
                       {},
                       sqlite3_column_int64(stmt_, 3) != 0,
                       sqlite3_column_int64(stmt_, 5)};
            row.config = config(row.id, text(4));
            rows.push_back(std::move(row));
        }
        sqlite3_reset(stmt_);
        return rows;
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

void BM_SelectChannelRows(benchmark::State& state) {
    RawRows select;
    std::size_t n = 0;
    for (auto _ : state) {
        auto rows = select.read([](const std::string&, std::string stored) { return stored; });
        n = rows.size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["channels"] = static_cast<double>(n);
}
BENCHMARK(BM_SelectChannelRows)->Unit(benchmark::kMicrosecond);

void BM_SelectAndOpenChannelRows(benchmark::State& state) {
    RawRows select;
    kx_storage::ChannelKey key{};
    key.fill(0x5a);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
    std::size_t opened = 0;
    std::string box;
    // Base64 after "nvs1:", then nonce (12) | ciphertext | tag (16), the id as associated data.
    const auto open = [&](const std::string& id, const std::string& sealed) {
        kx_model::base64_decode_into(std::string_view(sealed).substr(5), box);
        const auto* b = reinterpret_cast<const unsigned char*>(box.data());
        const int body = static_cast<int>(box.size()) - 28;
        std::string plain(static_cast<std::size_t>(body), '\0');
        auto* out = reinterpret_cast<unsigned char*>(plain.data());
        int n = 0;
        unsigned char tag[16];
        std::copy_n(b + 12 + body, 16, tag);
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, b);
        EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(id.data()),
                          static_cast<int>(id.size()));
        EVP_DecryptUpdate(ctx, out, &n, b + 12, body);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
        opened += EVP_DecryptFinal_ex(ctx, out + n, &n) == 1 ? 1 : 0;
        return plain;
    };
    for (auto _ : state) {
        opened = 0;
        auto rows = select.read(open);
        benchmark::DoNotOptimize(rows);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.counters["opened"] = static_cast<double>(opened);
}
BENCHMARK(BM_SelectAndOpenChannelRows)->Unit(benchmark::kMicrosecond);

} // namespace
