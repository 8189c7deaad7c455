/*
 * Building the library itself with OX_LIBRARY defined exports the marked symbols; any other build
 * imports them.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(OX_LIBRARY)
#define OX_EXPORT Q_DECL_EXPORT
#else
#define OX_EXPORT Q_DECL_IMPORT
#endif
