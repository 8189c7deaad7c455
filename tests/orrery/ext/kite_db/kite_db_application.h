/*
 * Keeps plain QObject pointers by name in a map, so components can register and look up each
 * other's interfaces; it never deletes them, so a registered object must outlive its entry.
 */
#pragma once
// An application registry for driving kite_db's components outside the daemon (tests, benchmark).

#include <iapplication.h>

#include <map>
#include <string>

namespace kitetest {

class Application : public VornPHPX::IApplication
{
public:
    bool isInitOnly() const override { return false; }
    bool isRunning() const override { return true; }
    std::string apiVersion() const override { return version; }
    void requestRestart() override {}
    bool registerInterface(const std::string& name, QObject* object) override
    {
        // A second registration under the same name replaces the first and still returns true.
        registry[name] = object;
        return true;
    }
    // Erases by name alone, even when a different object has since taken that name.
    void unregisterInterface(const std::string& name, QObject*) override { registry.erase(name); }
    QObject* getInterface(const std::string& name) override
    {
        const auto it = registry.find(name);
        return it == registry.end() ? nullptr : it->second;
    }

    std::string version = ORRERY_PLUGIN_API_VERSION;
    std::map<std::string, QObject*> registry;
};

} // namespace kitetest
