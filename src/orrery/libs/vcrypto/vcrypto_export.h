/*
 * Exports marked symbols when VCRYPTO_LIBRARY is defined, and imports them otherwise.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(VCRYPTO_LIBRARY)
#define VCRYPTO_EXPORT Q_DECL_EXPORT
#else
#define VCRYPTO_EXPORT Q_DECL_IMPORT
#endif
