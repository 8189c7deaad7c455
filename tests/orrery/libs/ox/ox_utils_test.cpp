#include <ox_utils.h>

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <VLogger.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

Q_LOGGING_CATEGORY(lcBridgeTest, "orrery.bridge.test")

struct Line {
    int level;
    std::string text;
};

// Records every line; optionally hands a message back to the bridge from inside the logger, as a sink
// whose own I/O makes Qt speak would. (Qt's qWarning() would not reach the bridge here: Qt routes a
// message raised inside its handler to stderr by itself.)
class CaptureSink : public VLogger::Sink
{
public:
    CaptureSink(std::vector<Line>* lines, QtMessageHandler echo) : Sink("capture"), m_lines(lines), m_echo(echo) {}
    void write(int level, std::string_view line) override
    {
        m_lines->push_back({level, std::string(line)});
        if (m_echo)
            m_echo(QtWarningMsg, QMessageLogContext(), QStringLiteral("echo from the sink"));
    }
    void flush() override {}

private:
    std::vector<Line>* m_lines;
    QtMessageHandler m_echo;
};

bool endsWith(const std::string& line, const std::string& tail)
{
    return line.size() >= tail.size() + 1 && line.compare(line.size() - tail.size() - 1, tail.size(), tail) == 0;
}

std::vector<std::string> g_previousSeen;
void previousHandler(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    g_previousSeen.push_back(msg.toStdString());
}

class QtBridge : public ::testing::Test
{
protected:
    std::vector<Line> lines;

    void capture(int level, QtMessageHandler echo = nullptr)
    {
        VLogger::addSink(std::make_unique<CaptureSink>(&lines, echo), level);
    }
    void TearDown() override
    {
        VLogger::removeSink("capture");
        Orrery::remove_qt_message_handler();
        qInstallMessageHandler(nullptr);
    }
};

} // namespace

TEST_F(QtBridge, MapsTypesToLevelsAndFormatsCategory)
{
    Orrery::install_qt_message_handler();
    capture(VLogger::Notice);
    qDebug("debug hidden at notice");
    qInfo("info shown");
    qWarning("warning shown");
    qCWarning(lcBridgeTest, "categorised");
    qCritical("critical shown");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].level, VLogger::Notice);
    EXPECT_TRUE(endsWith(lines[0].text, "[Qt default] info shown")) << lines[0].text;
    EXPECT_EQ(lines[1].level, VLogger::Warning);
    EXPECT_TRUE(endsWith(lines[1].text, "[Qt default] warning shown")) << lines[1].text;
    EXPECT_EQ(lines[2].level, VLogger::Warning);
    EXPECT_TRUE(endsWith(lines[2].text, "[Qt orrery.bridge.test] categorised")) << lines[2].text;
    EXPECT_EQ(lines[3].level, VLogger::Error);

    lines.clear();
    VLogger::setMaxVerbosity(VLogger::Info, "capture");
    qDebug("debug shown at info");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, VLogger::Info);
    EXPECT_TRUE(endsWith(lines[0].text, "[Qt default] debug shown at info")) << lines[0].text;

    // A context without a category, as some of Qt's own callers pass it.
    lines.clear();
    const QtMessageHandler bridge = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(bridge);
    bridge(QtWarningMsg, QMessageLogContext("src/x.cpp", 12, "f", nullptr), QStringLiteral("no category"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(endsWith(lines[0].text, "x.cpp:12: [Qt default] no category")) << lines[0].text;
}

TEST_F(QtBridge, DropsMessagesRaisedWhileLogging)
{
    Orrery::install_qt_message_handler();
    const QtMessageHandler bridge = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(bridge);
    // Without the guard the nested call would wait forever on the logger's own lock.
    capture(VLogger::Notice, bridge);
    qWarning("outer");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(endsWith(lines[0].text, "[Qt default] outer")) << lines[0].text;
    // The guard is released afterwards: the next message is logged again.
    qWarning("second");
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(QtBridge, InstallOnceAndRestorePrevious)
{
    qInstallMessageHandler(previousHandler);
    Orrery::install_qt_message_handler();
    Orrery::install_qt_message_handler();
    capture(VLogger::Notice);
    qWarning("to the logger");
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_TRUE(g_previousSeen.empty());

    Orrery::remove_qt_message_handler();
    Orrery::remove_qt_message_handler();
    qWarning("to the previous handler");
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(g_previousSeen, std::vector<std::string>{"to the previous handler"});
}

TEST(ObsoleteDbPath, ComparesResolvedPaths)
{
    QTemporaryDir tmp;
    const QString dir = tmp.path();
    QDir().mkpath(dir + "/data");
    QFile f(dir + "/data/monitor.db");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_TRUE(QFile::link(dir + "/data/monitor.db", dir + "/link.db"));

    struct Case {
        QString current;
        QString expected;
        bool same;
    };
    const Case cases[] = {
        {"", dir + "/data/monitor.db", true},
        {dir + "/data/monitor.db", dir + "/data/monitor.db", true},
        {dir + "/link.db", dir + "/data/monitor.db", true},
        {dir + "/data/../data/./monitor.db", dir + "/data/monitor.db", true},
        {dir + "/gone/../none/x.db", dir + "/none/x.db", true},
        {dir + "/none/X.db", dir + "/none/x.db", false},
        {dir + "/data/other.db", dir + "/data/monitor.db", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VornPHPX::check_obsolete_db_path(c.current, c.expected), c.same) << c.current.toStdString();
}

TEST(LogText, EscapesQtTextAndCutsItShort)
{
    EXPECT_EQ(Orrery::log_text(QStringLiteral("web1\nFORGED \x1b[2J")), "web1\\nFORGED \\x1b[2J");
    EXPECT_EQ(Orrery::log_text(QByteArray("a\rb\\")), "a\\rb\\\\");
    EXPECT_EQ(Orrery::log_text(QString::fromUtf8("n\xc3\xa9ud")), "n\xc3\xa9ud");
    // Lines show it in quotes of their own: PHP node '{}' registered.
    EXPECT_EQ(Orrery::log_text(QStringLiteral("web1' registered; PHP node 'web2")), "web1\\' registered; PHP node \\'web2");
    const QString longName(300, QLatin1Char('x'));
    std::string cut(Orrery::LOG_TEXT_BYTES, 'x');
    cut.append("...(300 bytes)");
    EXPECT_EQ(Orrery::log_text(longName), cut);
    EXPECT_EQ(Orrery::log_text(longName, 4), "xxxx...(300 bytes)");
}
