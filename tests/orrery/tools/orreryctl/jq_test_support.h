#pragma once
// The job-queue tests' frame on the core library: an App whose configuration names a fake
// daemon, the module's client, the text a call throws, and JSON written compactly.

#include "fake_orreryd.h"
#include "orreryctl_app.h"
#include "qt_print.h"

#include <vexception.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace OrreryCtlTest {

inline QJsonValue json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

inline std::string compact(const QJsonValue& value)
{
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1).toStdString();
}

// The text of the VException that `f` throws; "(none)" when it throws none.
template <typename F> std::string thrown(F&& f)
{
    try {
        f();
    } catch (const VException& e) {
        return e.what();
    }
    return "(none)";
}

// An argument table's row: the words and the params they send.
struct Sent {
    QStringList args;
    const char* params;
};

// An argument table's row: the words and what they print on each stream, with nothing sent.
struct Refused {
    QStringList args;
    const char* out;
    const char* err;
};

class FakeDaemonTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        fake = std::make_unique<FakeOrreryd::Server>(m_dir.path());
    }

    // Made on first use, with "-c" naming the fake's configuration.
    OrreryCtl::App& app()
    {
        if (!m_app) {
            m_config = fake->config_path().toStdString();
            m_argv = {m_program.data(), m_option.data(), m_config.data(), nullptr};
            m_app = std::make_unique<OrreryCtl::App>(3, m_argv.data());
            EXPECT_EQ(m_app->parse_global_options(), OrreryCtl::CONTINUE);
        }
        return *m_app;
    }

    // The params of the last request of the method, compact; "(none)" when it was not sent.
    std::string params(const char* method) const
    {
        std::string out = "(none)";
        for (const FakeOrreryd::Request& r : fake->requests())
            if (r.method == QLatin1String(method))
                out = compact(r.json.value("params"));
        return out;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<FakeOrreryd::Server> fake;

private:
    std::string m_program = "orreryctl";
    std::string m_option = "-c";
    std::string m_config;
    std::vector<char*> m_argv;
    std::unique_ptr<OrreryCtl::App> m_app;
};

} // namespace OrreryCtlTest
