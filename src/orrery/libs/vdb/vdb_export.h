/*
 * Switches marked classes between export, under VDB_LIBRARY, and import for users.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(VDB_LIBRARY)
#define VDB_EXPORT Q_DECL_EXPORT
#else
#define VDB_EXPORT Q_DECL_IMPORT
#endif
