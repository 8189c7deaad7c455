#pragma once
// Identity shared by the daemon and every plug-in: the prefix in front of every interface
// identifier and plug-in IID, and the versions a build speaks.

// Every interface identifier is this prefix followed by its tail, e.g. "VornPHPX.IExtension/1.2".
#define ORRERY_IID_PREFIX "org.orrery."

// The plug-in API version; the daemon refuses a plug-in that reports another one.
#define ORRERY_PLUGIN_API_VERSION "20260313"

// Protocol versions shown by the daemon's version line.
#define ORRERY_RPC_API_VERSION 20260811
#define ORRERY_ZMQ_API_VERSION 20250603

namespace VornPHPX {

inline constexpr const char* IID_PREFIX = ORRERY_IID_PREFIX;
inline constexpr const char* PLUGIN_API_VERSION = ORRERY_PLUGIN_API_VERSION;
inline constexpr int RPC_API_VERSION = ORRERY_RPC_API_VERSION;
inline constexpr int ZMQ_API_VERSION = ORRERY_ZMQ_API_VERSION;

} // namespace VornPHPX
