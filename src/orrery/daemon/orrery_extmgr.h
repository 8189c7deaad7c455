#pragma once
// Loads the plug-ins of one pass and drives their life-cycle hooks.

#include <iextension.h>

#include <QList>
#include <QObject>
#include <QString>

class QPluginLoader;

namespace VornPHPX {
class IApplication;
}

namespace Orrery {

class ExtensionManager : public QObject
{
    Q_OBJECT
public:
    explicit ExtensionManager(QObject* parent = nullptr);
    ~ExtensionManager() override;

    // Null when the library cannot be loaded, is no extension or speaks another API version.
    VornPHPX::IExtension* load(const QString& name);

    bool initExtensions(VornPHPX::IApplication* app);
    bool postInitExtensions(VornPHPX::IApplication* app);
    void preFinalizeExtensions(VornPHPX::IApplication* app);
    void finalizeExtensions(VornPHPX::IApplication* app);

    // In load order.
    const QList<VornPHPX::IExtension*>& extensions() const { return m_extensions; }

private:
    QList<QPluginLoader*> m_loaders;
    QList<VornPHPX::IExtension*> m_extensions;
};

} // namespace Orrery
