#pragma once
// Certificates for TLS tests, made by the openssl tool at test time: a CA of its own that issues
// server certificates for 127.0.0.1 (current or already expired), and self-signed server
// certificates that no CA vouches for.

#include "http_test_server.h"

#include <QString>

namespace httptest {

class TestCa
{
public:
    // Makes the CA's key and certificate in the folder; ok() tells whether openssl did.
    explicit TestCa(const QString& dir);

    bool ok() const { return m_ok; }
    // The CA certificate (PEM), the file a client adds to its trusted CAs.
    QString ca_file() const { return path(QStringLiteral("ca.pem")); }
    // A certificate for 127.0.0.1 issued by this CA; empty files when openssl failed.
    TlsFiles issue(const QString& name) const { return issue(name, 2); }
    // One issued by this CA whose validity ended a day before it began: expired from the start.
    TlsFiles expired(const QString& name) const { return issue(name, -1); }
    // A certificate for 127.0.0.1 signed by its own key.
    TlsFiles self_signed(const QString& name) const;

private:
    TlsFiles issue(const QString& name, int days) const;
    QString path(const QString& name) const;
    bool openssl(const QStringList& args) const;

    QString m_dir;
    bool m_ok = false;
};

} // namespace httptest
