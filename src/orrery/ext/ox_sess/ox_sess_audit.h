#pragma once
// Texts of the login audit lines. Their parts come from the client (user names) or from its proxy
// (forwarded headers), so they are escaped before they reach a log line.

#include <ox_session.h>

#include <QByteArrayView>
#include <QString>

namespace Session {

// The log escaping of outside text (Orrery::log_text), cut short: a client chooses its length.
QString audit_escape(const QString& text);

// A message that failed to parse, fit for a log line: its first few hundred bytes with every string
// and bare word masked but for the "id" and "method" of a request (a broken session.create still
// carries the password), escaped, and the whole length when it was cut.
QString loggable_message(QByteArrayView text);

// "peer=..." for the session's peer kind, followed by the forwarded headers when there are any.
QString audit_peer(const VornPHPX::Session& session);

} // namespace Session
