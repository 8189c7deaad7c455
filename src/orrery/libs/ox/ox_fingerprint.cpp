/*
 * Hashes a secret and keeps four digest bytes, so two different secrets can occasionally share a
 * fingerprint.
 */
#include "ox_fingerprint.h"

#include <QCryptographicHash>

namespace VornPHPX {

QString fingerprint(QByteArrayView secret)
{
    const QByteArray digest = QCryptographicHash::hash(secret, QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.left(4).toHex());
}

} // namespace VornPHPX
