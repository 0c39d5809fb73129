// The entry a manifest gives for one published file, as the update check reads it.
#include "formats/manifest_entry.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(ManifestEntryTest, ReadsTheEntryOfOneFileAsText) {
    struct Case {
        const char* manifest;
        bool found;
        std::optional<std::string> version;
        std::optional<std::string> signature;
    };
    const Case cases[] = {
        {R"({"app.exe": {"version": "1.2.3.4", "signature": "ab"}})", true, "1.2.3.4", "ab"},
        {R"({"app.exe": {"version": null}})", true, std::nullopt, std::nullopt},
        // Values that are not text are taken as their JSON text.
        {R"({"app.exe": {"version": 2, "signature": ["x"]}})", true, "2", R"(["x"])"},
        {R"({"app.exe": "1.2.3.4"})", false, std::nullopt, std::nullopt},
        {R"({"App.exe": {"version": "1"}})", false, std::nullopt, std::nullopt},
        {R"([{"app.exe": {"version": "1"}}])", false, std::nullopt, std::nullopt},
        {R"("app.exe")", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto entry = read_manifest_entry(parse_json_text(c.manifest), "app.exe");
        ASSERT_EQ(entry.has_value(), c.found) << c.manifest;
        if (!entry) continue;
        EXPECT_EQ(entry->version, c.version) << c.manifest;
        EXPECT_EQ(entry->signature, c.signature) << c.manifest;
    }
}

}  // namespace
}  // namespace korvane
