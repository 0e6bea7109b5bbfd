// The interface's indicator-identity vectors (testdata/ui/, written by the interface's tests)
// held against the core's own spec hashes and parameter texts, so that both sides name an
// indicator instance with the same text.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "kx_math/indicators/spec.hpp"
#include "kx_math/indicators/spec_request.hpp"
#include "kx_model/json.hpp"

namespace {

namespace json = kx_model::json;

json::Value read_vectors(const std::string& name) {
    const std::string path = std::string(NUVOR_TESTDATA_DIR) + "/ui/" + name;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << path;
    return parsed ? *parsed : json::Value();
}

TEST(InterfaceVectors, NumberParametersAreWrittenAsTheInterfaceWritesThem) {
    const json::Value doc = read_vectors("decimal_vectors.json");
    ASSERT_TRUE(doc.is_object());
    const auto& cases = doc.find("cases")->as_array();
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const double input = c.find("input")->as_number();
        EXPECT_EQ(kx_math::format_param_f64(input), c.find("text")->as_string()) << input;
    }
    for (const auto& text : doc.find("notFinite")->as_array())
        EXPECT_EQ(kx_math::format_param_f64(std::stod(text.as_string())), "0") << text.as_string();
}

// A built-in request the core accepts has the interface's hash. The interface also names
// requests the core refuses (a period of 0, a text where a number belongs): it clamps and
// defaults them, and sends the core only what it named, so those are not compared. A kind the
// core cannot read has no hash on either side.
TEST(InterfaceVectors, SpecHashesOfAcceptedRequestsAreTheInterfaceHashes) {
    const json::Value doc = read_vectors("spec_hash_vectors.json");
    ASSERT_TRUE(doc.is_object());
    std::size_t compared = 0;
    for (const auto& c : doc.find("cases")->as_array()) {
        const std::string kind_text = c.find("kind")->as_string();
        const json::Value* expected = c.find("specHash");
        const auto kind = kx_math::IndicatorKind::from_wire_text(kind_text);
        EXPECT_EQ(kind.has_value(), !expected->is_null()) << kind_text;
        if (!kind || kind->tag == kx_math::IndicatorKindTag::Custom)
            continue; // custom hashes come from the formula's declared parameters
        json::Value request(json::Object{{"kind", json::Value(kind_text)}, {"params", *c.find("params")}});
        auto parsed = json::from_value<kx_math::IndicatorSpecRequest>(request);
        ASSERT_TRUE(parsed) << kind_text;
        auto spec = kx_math::IndicatorSpec::from_request(*parsed);
        if (!spec) {
            EXPECT_EQ(spec.error().kind(), kx_math::IndicatorError::Kind::InvalidParameter)
                << json::to_text(c) << ": " << spec.error().message();
            continue;
        }
        ++compared;
        EXPECT_EQ(spec->spec_hash(), expected->as_string()) << json::to_text(c);
    }
    // Most built-in vectors are requests the core accepts.
    EXPECT_GE(compared, 15u);
}

} // namespace
