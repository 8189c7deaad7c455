#pragma once
// Session ids and tokens grant access, so log lines name them by a short one-way fingerprint:
// the first 8 hexadecimal digits of their SHA-256.

#include "ox_export.h"

#include <QByteArrayView>
#include <QString>

namespace VornPHPX {

OX_EXPORT QString fingerprint(QByteArrayView secret);

} // namespace VornPHPX
