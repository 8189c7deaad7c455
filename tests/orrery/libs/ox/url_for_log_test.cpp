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

TEST(UrlPasswords, AreMaskedInViewsAndFreeTexts)
{
    const std::pair<QString, QString> views[] = {
        {"https://alice:s3cret@hooks.example.com/in?x=1", "https://alice:***@hooks.example.com/in?x=1"},
        {"http://u:p@ss@h/x@y", "http://u:***@h/x@y"},
        {"http://u:p w@h/", "http://u:***@h/"},
        {"http://bob@h:8080/", "http://bob@h:8080/"},
        {"http://h/path?mail=a:b@c", "http://h/path?mail=a:b@c"},
        {"http://u:@h/", "http://u:@h/"},
        {"ops@example.com", "ops@example.com"},
    };
    for (const auto& [url, expected] : views)
        EXPECT_EQ(Orrery::url_with_masked_password(url), expected) << url.toStdString();
    EXPECT_EQ(Orrery::mask_url_passwords("Error transferring http://u:pw@h:1/x - server replied: Not Found; "
                                         "also 'https://v:pw2@g/' and ftp://w:pw3@f"),
              "Error transferring http://u:***@h:1/x - server replied: Not Found; also 'https://v:***@g/' and ftp://w:***@f");
    EXPECT_EQ(Orrery::mask_url_passwords("no URL: a:b@c"), "no URL: a:b@c");
}

TEST(UrlErrorForLog, KeepsTheReasonWithoutTheQuotedSource)
{
    const QUrl url(QStringLiteral("http://user:pw-s3cret@127.0.0.1:99999/x"), QUrl::TolerantMode);
    ASSERT_FALSE(url.isValid());
    EXPECT_EQ(Orrery::url_error_for_log(url), "Invalid port or port number out of range");
}
