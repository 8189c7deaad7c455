#pragma once
// The four feed objects that other plug-ins connect to. Every record the socket server's worker
// emits crosses to the main thread through its hand-off and is re-emitted here, on the main
// thread, in the order emitted.

#include "icodetracingreal.h"
#include "ikitereal.h"
#include "imonitorreal.h"
#include "iphpreal.h"

namespace ZMQ {

class PhpReal : public VornPHPX::IPhpReal {
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IPhpReal)
public:
    explicit PhpReal(QObject* parent = nullptr) : VornPHPX::IPhpReal(parent) {}
};

class KiteReal : public VornPHPX::IKiteReal {
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IKiteReal)
public:
    explicit KiteReal(QObject* parent = nullptr) : VornPHPX::IKiteReal(parent) {}
};

class MonitorReal : public VornPHPX::IMonitorReal {
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IMonitorReal)
public:
    explicit MonitorReal(QObject* parent = nullptr) : VornPHPX::IMonitorReal(parent) {}
};

class CTReal : public VornPHPX::ICodeTracingReal {
    Q_OBJECT
    Q_INTERFACES(VornPHPX::ICodeTracingReal)
public:
    explicit CTReal(QObject* parent = nullptr) : VornPHPX::ICodeTracingReal(parent) {}
};

} // namespace ZMQ
