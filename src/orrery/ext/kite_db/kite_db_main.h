#pragma once
// The plug-in entry of kite_db: directives, the request-inspection database, retention, request
// collection and storage, the daemon-wide request ids ("IPhpRequest") and the `kiteh` namespace.

#include "kite_db_args.h"

#include <iextension.h>

#include <QObject>

namespace VDb {
class Handler;
}

namespace KiteDB {

class Cleanup;
class Queue;
class Session;

class Extension : public QObject, public VornPHPX::IExtension
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Kite.DB")
    Q_INTERFACES(VornPHPX::IExtension)
public:
    Extension();
    ~Extension() override;

    std::string apiVersion() const override;
    std::string name() const override;
    void printUsage(std::ostream& out) const override;
    void printConfig(std::ostream& out) const override;
    bool parseArgs(int argc, char** argv, VornPHPX::IAppConfig* config) override;
    bool init(VornPHPX::IApplication* app) override;
    bool postInit(VornPHPX::IApplication* app) override;
    void preFinalize(VornPHPX::IApplication* app) override;
    void finalize(VornPHPX::IApplication* app) override;

    const Args& args() const { return m_args; }

private:
    Args m_args;
    VDb::Handler* m_handler = nullptr;
    Queue* m_queue = nullptr;
    Cleanup* m_cleanup = nullptr;
    Session* m_session = nullptr;
};

} // namespace KiteDB
