/*
 * Pins the mapping between the monitor's numbers and their texts in both directions, for rule
 * types, severities, actions and content types. The first test walks tables of pairs and then
 * tries some texts in other letter cases. The second feeds near misses and numbers outside each
 * range, which must come back as the none value or as an empty text.
 */
#include "mon_names.h"

#include <gtest/gtest.h>

using namespace Monitor;

TEST(MonitorVocabulary, TextsRoundTripInEveryCase)
{
    // The numbers are written out instead of taken from the enumerators, so renumbering an
    // enumerator fails here even if both conversions still agree with each other.
    const std::pair<int, const char*> rule_types[] = {
        {0, "function-slow-exec"}, {1, "function-error"}, {2, "request-slow-exec"}, {3, "request-high-mem-usage"},
        {4, "php-error"},          {5, "custom"},         {6, "jq-exec-delay"},     {7, "jq-exec-failure"},
    };
    for (const auto& [value, text] : rule_types) {
        EXPECT_EQ(rule_type_to_string(value), text);
        EXPECT_EQ(int(rule_type_from_string(text)), value) << text;
    }
    EXPECT_EQ(rule_type_from_string("PHP-Error"), RuleType::PhpError);

    // Severities start at -1, so a negative number is valid here, and the refused numbers in the
    // next test start at -2.
    const std::pair<int, const char*> severities[] = {{-1, "notice"}, {0, "warning"}, {1, "critical"}};
    for (const auto& [value, text] : severities) {
        EXPECT_EQ(severity_to_string(value), text);
        EXPECT_EQ(int(severity_from_string(text)), value) << text;
    }
    EXPECT_EQ(severity_from_string("CriTICal"), Severity::Critical);

    const std::pair<int, const char*> actions[] = {{0, "url"}, {1, "email"}, {2, "codetrace"}};
    for (const auto& [value, text] : actions) {
        EXPECT_EQ(action_type_to_string(value), text);
        EXPECT_EQ(int(action_type_from_string(text)), value) << text;
    }
    EXPECT_EQ(action_type_from_string("Url"), ActionType::Url);
    EXPECT_EQ(action_type_from_string("EMAIL"), ActionType::Email);

    EXPECT_EQ(content_type_to_string(0), "json");
    EXPECT_EQ(content_type_to_string(1), "x-www-form-urlencoded");
    EXPECT_EQ(content_type_from_string("JSON"), ContentType::Json);
    EXPECT_EQ(content_type_from_string("X-WWW-Form-UrlEncoded"), ContentType::FormUrlEncoded);
}

TEST(MonitorVocabulary, AnythingElseIsTheNoneValue)
{
    // Whole text only: no trimming, no prefixes, no MIME form; bytes beyond ASCII never fold.
    for (const char* text : {"warning ", "", "warn", " notice", "critical\n", "w\xc3\xa4rning"})
        EXPECT_EQ(severity_from_string(text), Severity::None) << text;
    // One text runs on past a valid name and two stop short of one, so a prefix match in either
    // direction would be caught.
    for (const char* text : {"", "custom-event", "function", "jq-exec"})
        EXPECT_EQ(rule_type_from_string(text), RuleType::Invalid) << text;
    for (const char* text : {"", "http", "mail", "code-trace"})
        EXPECT_EQ(action_type_from_string(text), ActionType::Invalid) << text;
    for (const char* text : {"", "application/json", "form"})
        EXPECT_EQ(content_type_from_string(text), ContentType::None) << text;
    // A NUL inside the text makes it another text.
    EXPECT_EQ(severity_from_string(std::string("notice\0x", 8)), Severity::None);

    // The valid numbers are 0 to 7; -1 and 8 sit right at the edges, where an unchecked table
    // lookup would read outside.
    for (int value : {-1, 8, 100})
        EXPECT_EQ(rule_type_to_string(value), "") << value;
    for (int value : {-2, 2, 3})
        EXPECT_EQ(severity_to_string(value), "") << value;
    for (int value : {-1, 3})
        EXPECT_EQ(action_type_to_string(value), "") << value;
    for (int value : {-1, 2})
        EXPECT_EQ(content_type_to_string(value), "") << value;
}
