#include "headless/standalone.hpp"

#include <gtest/gtest.h>

#include <map>

using kestrin::headless::apply_env_overrides;
using kestrin::headless::default_headless_config;
using kestrin::headless::HeadlessConfig;

TEST(EnvironmentOverrides, ReplaceTheirFieldsWhenSetToText) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string url;
        std::optional<std::string> agent_name;
        std::optional<std::filesystem::path> data_dir;
    };
    const std::vector<Case> cases = {
        {"nothing set", {}, "http://from-args", "arg-name", std::nullopt},
        {"all three",
         {{"KESTRIN_DASHBOARD_URL", "http://env"},
          {"KESTRIN_AGENT_NAME", "env-name"},
          {"KESTRIN_DATA_DIR", "/env"}},
         "http://env",
         "env-name",
         std::filesystem::path("/env")},
        {"empty values count",
         {{"KESTRIN_DASHBOARD_URL", ""}, {"KESTRIN_AGENT_NAME", ""}, {"KESTRIN_DATA_DIR", ""}},
         "",
         "",
         std::filesystem::path("")},
        {"invalid UTF-8 is ignored",
         {{"KESTRIN_DASHBOARD_URL", "http://\xff"},
          {"KESTRIN_AGENT_NAME", "\xc3"},
          {"KESTRIN_DATA_DIR", "/\x80"}},
         "http://from-args",
         "arg-name",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadlessConfig config = default_headless_config();
        config.dashboard_url = "http://from-args";
        config.agent_name = "arg-name";
        config.api_key = "kept";
        apply_env_overrides(config, [&](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(std::string(name));
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(config.dashboard_url, c.url);
        EXPECT_EQ(config.agent_name, c.agent_name);
        EXPECT_EQ(config.data_dir, c.data_dir);
        EXPECT_EQ(config.api_key, "kept");
        EXPECT_TRUE(config.auto_register);
    }
}

TEST(EnvironmentOverrides, DefaultsAreTheParsersDefaults) {
    const HeadlessConfig d = default_headless_config();
    EXPECT_EQ(d.dashboard_url, "http://localhost:3001");
    EXPECT_EQ(d.dashboard_url.size(), 21u);
    EXPECT_FALSE(d.api_key || d.agent_name || d.data_dir);
    EXPECT_TRUE(d.auto_register);
}
