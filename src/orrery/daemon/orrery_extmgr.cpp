/*
 * Loads plug-in libraries, keeps the loader and the interface pointer of each accepted one in two
 * lists, and passes the application through their life-cycle hooks. The set-up hooks run in load
 * order and stop at the first refusal; the tear-down hooks run in reverse and reach every
 * extension. Libraries stay mapped until the manager is destroyed, so finalizeExtensions() has to
 * come before that.
 */
#include "orrery_extmgr.h"

#include <iapplication.h>

#include <QCoreApplication>
#include <QDir>
#include <QPluginLoader>
#include <QStringList>

#include <VLogger.h>
#include <memory>

namespace Orrery {

ExtensionManager::ExtensionManager(QObject* parent) : QObject(parent)
{
    VLOG(VLogger::Notice, "Extension manager created");
}

ExtensionManager::~ExtensionManager()
{
    // These point into objects of the libraries, so they go before an unload leaves them dangling.
    m_extensions.clear();
    for (QPluginLoader* loader : std::as_const(m_loaders)) {
        if (!loader->unload())
            VLOG(VLogger::Warning, "Failed to unload '{}' : {}", loader->fileName(), loader->errorString());
    }
    qDeleteAll(m_loaders);
    m_loaders.clear();
    VLOG(VLogger::Notice, "Extension manager destroyed");
}

VornPHPX::IExtension* ExtensionManager::load(const QString& name)
{
    // A library that load() mapped stays mapped on failure: the loader goes, the library is not unloaded.
    auto loader = std::make_unique<QPluginLoader>(name);
    if (!loader->load()) {
        VLOG(VLogger::Error, "Failed to load '{}' : {}", name, loader->errorString());
        // Only a relative name is looked up in the library paths, so only then does listing them
        // help.
        if (QDir::isRelativePath(name)) {
            QStringList paths;
            for (const QString& p : QCoreApplication::libraryPaths())
                paths << QStringLiteral("'%1'").arg(p);
            VLOG(VLogger::Error, "Searched in {}", paths.join(QStringLiteral(", ")));
        }
        return nullptr;
    }

    QObject* root = loader->instance();
    // qt_metacast() finds the interface by its identifier string and returns it as void*, already
    // adjusted to the interface, which makes the static_cast valid. A null root ends in the same
    // error.
    auto* ext = root ? static_cast<VornPHPX::IExtension*>(root->qt_metacast(VornPHPX_IExtension_iid)) : nullptr;
    if (!ext) {
        VLOG(VLogger::Error, "Failed to load '{}' : no IExtension interface", name);
        return nullptr;
    }

    const std::string version = ext->apiVersion();
    if (version != ORRERY_PLUGIN_API_VERSION) {
        VLOG(VLogger::Error, "The '{}' extension '{}' implements API version {}, but we expected {}", ext->name(), name,
             version, ORRERY_PLUGIN_API_VERSION);
        return nullptr;
    }

    VLOG(VLogger::Notice, "Loaded the '{}' extension '{}'", ext->name(), name);
    m_loaders.append(loader.release());
    m_extensions.append(ext);
    return ext;
}

// After a false the daemon still finalizes the whole list, so finalize() can reach an extension
// whose init() never ran.
bool ExtensionManager::initExtensions(VornPHPX::IApplication* app)
{
    for (VornPHPX::IExtension* ext : std::as_const(m_extensions))
        if (!ext->init(app))
            return false;
    return true;
}

bool ExtensionManager::postInitExtensions(VornPHPX::IApplication* app)
{
    for (VornPHPX::IExtension* ext : std::as_const(m_extensions))
        if (!ext->postInit(app))
            return false;
    return true;
}

void ExtensionManager::preFinalizeExtensions(VornPHPX::IApplication* app)
{
    for (auto it = m_extensions.crbegin(); it != m_extensions.crend(); ++it)
        (*it)->preFinalize(app);
}

void ExtensionManager::finalizeExtensions(VornPHPX::IApplication* app)
{
    for (auto it = m_extensions.crbegin(); it != m_extensions.crend(); ++it)
        (*it)->finalize(app);
    // A repeated call then finds nothing to finalize.
    m_extensions.clear();
}

} // namespace Orrery
