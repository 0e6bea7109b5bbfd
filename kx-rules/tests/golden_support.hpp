#pragma once

// The hand-written JSON files under testdata/rules/: each must be what the writer produces, byte
// for byte, and must read back equal from text, from a parsed value and with its members in
// another order.

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <testkit/paths.hpp>

#include "kx_model/json.hpp"

namespace rules_golden {

namespace json = kx_model::json;

inline std::string golden_text(const std::string& name) {
    std::ifstream in(nuvor_testing::source_path(("testdata/rules/" + name).c_str()), std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The members of every object in reverse order, arrays kept as they are.
inline json::Value reversed(json::Value v) {
    if (v.is_array()) {
        for (json::Value& e : v.as_array())
            e = reversed(std::move(e));
    } else if (v.is_object()) {
        json::Object out;
        for (auto it = v.as_object().rbegin(); it != v.as_object().rend(); ++it)
            out.emplace_back(it->first, reversed(std::move(it->second)));
        v = std::move(out);
    }
    return v;
}

template <class T>
T check_golden(const std::string& name) {
    const std::string text = golden_text(name);
    const auto read = json::from_text<T>(text);
    EXPECT_TRUE(read) << name << ": " << (read ? "" : read.error().to_string());
    if (!read)
        return T{};
    EXPECT_EQ(json::to_text(*read), text) << name;
    const auto value = json::parse(text);
    EXPECT_TRUE(value) << name;
    EXPECT_EQ(json::from_value<T>(*value), *read) << name;
    const std::string shuffled = json::to_text(reversed(*value));
    EXPECT_EQ(json::from_text<T>(shuffled), *read) << name << ": " << shuffled;
    return *read;
}

} // namespace rules_golden
