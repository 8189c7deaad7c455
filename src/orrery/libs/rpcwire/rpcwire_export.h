/*
 * Exports marked symbols while building the library, imports them elsewhere.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(RPCWIRE_LIBRARY)
#define RPCWIRE_EXPORT Q_DECL_EXPORT
#else
#define RPCWIRE_EXPORT Q_DECL_IMPORT
#endif
