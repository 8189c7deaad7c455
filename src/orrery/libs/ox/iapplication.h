#pragma once
// The daemon's application object as a plug-in sees it in every life-cycle hook: init-only
// mode, running state, restart requests and the registry of named service objects.

#include "ox_export.h"
#include "ox_version.h"

#include <QObject>

#include <string>

namespace VornPHPX {

class OX_EXPORT IApplication : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // True with -I: the event loop will not run, ready and terminating are still emitted.
    virtual bool isInitOnly() const = 0;
    // True from just before ready to just before terminating.
    virtual bool isRunning() const = 0;
    virtual std::string apiVersion() const = 0;
    // Ends the event loop with -1 once control is back in it; the daemon then starts anew.
    virtual void requestRestart() = 0;
    // Replaces an object registered earlier under the name; the object stays the caller's.
    virtual bool registerInterface(const std::string& name, QObject* object) = 0;
    // Removes whatever object is registered under the name.
    virtual void unregisterInterface(const std::string& name, QObject* object) = 0;
    // Null when nothing is registered; cast the result with qt_metacast and the identifier.
    virtual QObject* getInterface(const std::string& name) = 0;

signals:
    void ready();
    void terminating();
};

// The first step of every plug-in's init: refuses an application that speaks another plug-in API.
OX_EXPORT bool accepts_api_version(const IApplication& app);

// The object registered under the name, cast by the interface's identifier (its header must be
// included); null when nothing is registered or the object speaks another version.
template <class Interface> Interface* find_interface(IApplication* app, const char* name)
{
    QObject* object = app->getInterface(name);
    return object ? qobject_cast<Interface*>(object) : nullptr;
}

} // namespace VornPHPX

#define VornPHPX_IApplication_iid ORRERY_IID_PREFIX "VornPHPX.IApplication/1.3"
Q_DECLARE_INTERFACE(VornPHPX::IApplication, VornPHPX_IApplication_iid)
