// Conversions, the writer's layout and the reader's rules for updater.json.
#include "configs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/paths.h"

namespace korvane {
namespace {

TEST(ConfigsTest, IntegerConversionTable) {
    struct Case {
        const char* json;
        std::optional<long long> integer;
        bool on;
    } cases[] = {
        {"true", 1, true},     {"false", 0, false},    {"1", 1, true},          {"1.5", 1, true},
        {"2", 2, false},       {"2.9", 2, false},      {"-2.9", -2, false},     {"\"1\"", 1, true},
        {"\" 7 \"", 7, false}, {"\"7.0\"", {}, false}, {"\"true\"", {}, false}, {"null", {}, false},
        {"\"-3\"", -3, false}, {"\"+1\"", 1, true},    {"[]", {}, false},       {"{}", {}, false},
        {"\"\"", {}, false},   {"\"1 2\"", {}, false},
    };
    for (const auto& c : cases) {
        Json value = Json::parse(c.json);
        EXPECT_EQ(to_integer(value), c.integer) << c.json;
        EXPECT_EQ(to_switch(&value), c.on) << c.json;
    }
    EXPECT_FALSE(to_switch(nullptr));
}

TEST(ConfigsTest, TemplateLayoutIsExact) {
    const std::string text = render_json_file(config_data());
    const std::string expected =
        "{\r\n"
        "    \"ftp\": {\r\n"
        "        \"ftp_server\": \"ftp.example.com\",\r\n"
        "        \"userdata\": {\r\n"
        "            \"encryption\": false,\r\n"
        "            \"ftp_username\": \"username\",\r\n"
        "            \"ftp_password\": \"password\"\r\n"
        "        }\r\n"
        "    },\r\n"
        "    \"update\": {\r\n"
        "        \"ftp_path\": \"updater\",\r\n"
        "        \"exe_name\": \"app.exe\",\r\n"
        "        \"attempt_count\": 10,\r\n"
        "        \"attempt_timeout\": 10,\r\n"
        "        \"signature_check_disable_key\": \"\",\r\n"
        "        \"http_update\": {\r\n"
        "            \"enabled\": false,\r\n"
        "            \"ftp_mirror_update\": false,\r\n"
        "            \"data_connection\": {\r\n"
        "                \"encryption\": false,\r\n"
        "                \"url\": \"http://updates.example.com/updater/\"\r\n"
        "            }\r\n"
        "        }\r\n"
        "    },\r\n"
        "    \"actions\": {\r\n"
        "        \"at_startup\": {\r\n"
        "            \"enabled\": false,\r\n"
        "            \"file_name\": \"stop.bat\",\r\n"
        "            \"timeout\": 15\r\n"
        "        },\r\n"
        "        \"at_completion\": {\r\n"
        "            \"enabled\": false,\r\n"
        "            \"file_name\": \"start.bat\"\r\n"
        "        }\r\n"
        "    },\r\n"
        "    \"logs\": {\r\n"
        "        \"level\": \"info\",\r\n"
        "        \"path\": \"logs\",\r\n"
        "        \"clear_days\": 2\r\n"
        "    }\r\n"
        "}";
    EXPECT_EQ(text, expected);
}

TEST(ConfigsTest, WriterKeepsOrderEscapesMinimallyAndNumbersRoundTrip) {
    Json value = parse_json_text(
        R"({"z": 1, "a": {"ü": "Grüße \"q\" \\ \n\t\u0001", "e": {}, "l": []}, "f": 0.1,
            "g": 1e-05, "h": 2.0, "i": 1e16, "n": null, "b": [1, "x"]})");
    EXPECT_EQ(render_json_file(value),
              "{\r\n    \"z\": 1,\r\n    \"a\": {\r\n"
              "        \"ü\": \"Grüße \\\"q\\\" \\\\ \\n\\t\\u0001\",\r\n"
              "        \"e\": {},\r\n        \"l\": []\r\n    },\r\n"
              "    \"f\": 0.1,\r\n    \"g\": 1e-05,\r\n    \"h\": 2.0,\r\n    \"i\": 1e+16,\r\n"
              "    \"n\": null,\r\n    \"b\": [\r\n        1,\r\n        \"x\"\r\n    ]\r\n}");
}

TEST(ConfigsTest, ReaderRules) {
    // The last of duplicate members counts; members keep the order of the file.
    Json dup = parse_json_text(R"({"b": 1, "a": 2, "b": 3})");
    EXPECT_EQ(dup.dump(), R"({"b":3,"a":2})");
    EXPECT_THROW(parse_json_text("\xEF\xBB\xBF{}"), JsonSyntaxError);
    EXPECT_THROW(parse_json_text(R"({"a": 1,})"), JsonSyntaxError);
    EXPECT_THROW(parse_json_text("NaN"), JsonSyntaxError);
}

TEST(ConfigsTest, DumpMasksEverySecretWherever) {
    Json config = config_data();
    config["ftp"]["userdata"]["ftp_password"] = "gAAAAAsecret";
    config["other"] = {{"userdata", {{"ftp_password", "second"}}}};
    config["update"]["signature_check_disable_key"] = "servicecode";
    config["ftp"]["ftp_server"] = "ftpuser:ftppass@ftp.example";
    config["update"]["http_update"]["data_connection"]["url"] =
        "https://name:hidden@storage.example/updater/?a@b";
    const std::string dump = config_dump(config);
    for (const char* secret :
         {"secret", "second", "servicecode", "name:", "hidden", "ftpuser", "ftppass"}) {
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(dump.find("username"), std::string::npos);
    EXPECT_NE(dump.find(R"("https://********@storage.example/updater/?a@b")"), std::string::npos)
        << dump;
    // A URL without user information is shown as it is.
    config["update"]["http_update"]["data_connection"]["url"] = "http://host/a@b";
    EXPECT_NE(config_dump(config).find(R"("http://host/a@b")"), std::string::npos);
}

TEST(ConfigsTest, DepthLimitRefusesDeepNestingWithoutRecursion) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(parse_json_text(deep, 64), JsonSyntaxError);
    const std::string shallow = std::string(64, '[') + std::string(64, ']');
    EXPECT_NO_THROW(parse_json_text(shallow, 64));
    EXPECT_THROW(parse_json_text("[" + shallow + "]", 64), JsonSyntaxError);
}

TEST(ConfigsTest, ShapeValidation) {
    EXPECT_NO_THROW(validate_config_shape(config_data()));
    const char* unusable[] = {
        "[]",
        R"({"update": {}})",
        R"({"update": {"exe_name": 5}})",
        R"({"ftp": [], "update": {"exe_name": "a.exe"}})",
        R"({"update": {"exe_name": "a.exe", "http_update": {"data_connection": 1}}})",
    };
    for (const char* text : unusable) {
        EXPECT_THROW(validate_config_shape(Json::parse(text)), KorvaneError) << text;
    }
}

TEST(ConfigsTest, Utf8Length) {
    EXPECT_EQ(utf8_length("app.zip"), 7u);
    EXPECT_EQ(utf8_length("приложение.zip"), 14u);
}

}  // namespace
}  // namespace korvane
