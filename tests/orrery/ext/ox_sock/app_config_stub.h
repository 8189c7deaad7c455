#pragma once
// The daemon's configuration as a plug-in's option hook sees it, read from a file the test writes.

#include <iappconfig.h>

#include <QFile>
#include <QTemporaryDir>

namespace TransportTest {

class AppConfig : public VornPHPX::IAppConfig
{
public:
    // Directives without the "orreryd." prefix.
    explicit AppConfig(const QStringList& directives) : m_config(load(m_dir, directives)) {}

    const QString& applicationName() const override { return m_name; }
    const VornPHPX::ConfigFile& configFile() const override { return m_config; }

private:
    static VornPHPX::ConfigFile load(const QTemporaryDir& dir, const QStringList& directives)
    {
        const QString path = dir.filePath(QStringLiteral("orreryd.ini"));
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            for (const QString& d : directives)
                f.write(QStringLiteral("orreryd.%1\n").arg(d).toUtf8());
        f.close();
        return VornPHPX::ConfigFile::load(path, QStringLiteral("orreryd"));
    }

    QTemporaryDir m_dir;
    QString m_name = QStringLiteral("orreryd");
    VornPHPX::ConfigFile m_config;
};

// argv for an option hook: the program name first.
struct Argv {
    explicit Argv(const QStringList& args)
    {
        m_storage << QByteArray("orreryd");
        for (const QString& a : args)
            m_storage << a.toUtf8();
        for (QByteArray& b : m_storage)
            m_pointers.push_back(b.data());
    }
    int argc() const { return int(m_pointers.size()); }
    char** argv() { return m_pointers.data(); }

private:
    QList<QByteArray> m_storage;
    std::vector<char*> m_pointers;
};

} // namespace TransportTest
