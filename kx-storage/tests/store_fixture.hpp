#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kx_model/symbol.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "sqlite_helpers.hpp"
#include "temp_dir.hpp"

namespace kx_storage::testing {

// A store on a fresh file, with a raw connection beside it for inspecting rows.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = SqliteStore::open_file(file());
        ASSERT_TRUE(opened) << opened.error().message();
        store_ = std::move(*opened);
    }

    std::filesystem::path file() const { return dir_ / "nuvor.sqlite"; }
    SqliteStore& store() { return *store_; }
    RawDb& raw() {
        if (!raw_) {
            raw_ = std::make_unique<RawDb>(file());
        }
        return *raw_;
    }
    void reopen() {
        raw_.reset();
        store_.reset();
        auto opened = SqliteStore::open_file(file());
        ASSERT_TRUE(opened) << opened.error().message();
        store_ = std::move(*opened);
    }

    static kx_model::SymbolId sym(const char* text) { return kx_model::SymbolId::from_str(text).value(); }

private:
    TempDir dir_;
    std::shared_ptr<SqliteStore> store_;
    std::unique_ptr<RawDb> raw_;
};

} // namespace kx_storage::testing
