#include <ox_utils.h>

#include <gtest/gtest.h>

TEST(UrlForLog, DropsUserInformationAndEscapes)
{
    const std::pair<std::string, std::string> cases[] = {
        {"https://alice:s3cret@hooks.example.com/in?x=1", "https://hooks.example.com/in?x=1"},
        {"http://bob@h:8080", "http://h:8080"},
        // The password may hold '@'; the user information ends at the authority's last one.
        {"http://u:p@ss@h/x@y", "http://h/x@y"},
        {"http://h/path?mail=a@b#c@d", "http://h/path?mail=a@b#c@d"},
        {"http://h?q=a@b", "http://h?q=a@b"},
        {"http://@h/", "http://h/"},
        // Text that does not parse as a URL is handled the same way.
        {"http://bob:pw@[zz]/x", "http://[zz]/x"},
        {"ops@example.com", "ops@example.com"},
        {"", ""},
        {"http://h/\nforged", "http://h/\\nforged"},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(Orrery::url_for_log(url), expected) << url;
    EXPECT_EQ(Orrery::url_for_log("http://h/" + std::string(100, 'a'), 20), "http://h/aaaaaaaaaaa...(109 bytes)");
}
