#pragma once

// Direct access to a database file beside the store, for building fixtures and checking rows.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace kx_storage::testing {

// One raw connection (not the store's), for preparing and inspecting files.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        sqlite3_busy_timeout(db_, 5000);
    }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    ~RawDb() { sqlite3_close_v2(db_); }

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string text = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(text + " in: " + sql.substr(0, 200));
        }
    }

    // Every row of a query, each column as text ("NULL" for NULL), columns joined by '|'.
    std::vector<std::string> rows(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        }
        std::vector<std::string> out;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string line;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i > 0) {
                    line += '|';
                }
                const auto* text = sqlite3_column_text(stmt, i);
                line += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
            out.push_back(std::move(line));
        }
        sqlite3_finalize(stmt);
        return out;
    }

    std::string one(const std::string& sql) {
        auto all = rows(sql);
        return all.empty() ? std::string("<none>") : all.front();
    }

    sqlite3* raw() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

inline std::string read_text_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

inline std::filesystem::path fixture_path(const std::string& name) {
    return std::filesystem::path(::nuvor_testing::source_path("kx-storage/tests/fixtures")) / name;
}

// Builds a database file from one of the SQL fixture scripts.
inline void build_fixture(const std::filesystem::path& file, const std::string& script) {
    RawDb db(file);
    db.exec(read_text_file(fixture_path(script)));
}

} // namespace kx_storage::testing
