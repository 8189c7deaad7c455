#pragma once
// The application of one pass (its Qt event loop and the database manager's start and end)
// and the IApplication object that every plug-in hook receives.

#include <iapplication.h>

#include <QCoreApplication>
#include <QObject>

#include <memory>
#include <string>
#include <unordered_map>

namespace Orrery {

class Args;
class MemoryLimit;

class AppImpl : public VornPHPX::IApplication
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IApplication)
public:
    explicit AppImpl(Args* args);

    bool isInitOnly() const override;
    bool isRunning() const override { return m_running; }
    std::string apiVersion() const override;
    void requestRestart() override;
    bool registerInterface(const std::string& name, QObject* object) override;
    void unregisterInterface(const std::string& name, QObject* object) override;
    QObject* getInterface(const std::string& name) override;

    void setRunning(bool running) { m_running = running; }

signals:
    void restart();

private slots:
    void do_restart();

private:
    Args* m_args;
    bool m_running = false;
    // Main thread only, hence no lock.
    std::unordered_map<std::string, QObject*> m_registry;
};

class App : public QCoreApplication
{
    Q_OBJECT
public:
    App(int& argc, char** argv);
    ~App() override;

    bool init(Args* args);
    AppImpl* impl() const { return m_impl.get(); }
    // Emits ready, runs the event loop, arms the stop's bound, emits terminating.
    int exec();
    // The stop begins: from here on every database user stores what it holds within the bound,
    // whatever the servers do. exec() calls it when the event loop ends; a start that fails after
    // the plug-ins' init calls it before their finalization.
    void beginStop();
    void finalize();

private:
    Args* m_args = nullptr;
    std::unique_ptr<AppImpl> m_impl;
    // Made before the plug-ins' init, whose transports and holders register with it; gone after
    // their finalize.
    std::unique_ptr<MemoryLimit> m_memoryLimit;
};

} // namespace Orrery
