/*
 * Turns protobuf strings, timestamps and durations into Qt and VTime values that hold their own
 * data, so a decoded record does not depend on the message it came from.
 */
#pragma once
// Small helpers shared by the record decoders (internal to libox).

#include <VTime.h>

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <string>

namespace orrery::data::internal {

inline QString utf8(const std::string& s)
{
    // Passing the size keeps embedded NUL bytes; invalid UTF-8 turns into replacement characters.
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

inline QByteArray bytes(const std::string& s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}

inline VTime::Timestamp timestamp(const google::protobuf::Timestamp& t)
{
    return {t.seconds(), t.nanos()};
}

inline VTime::Duration duration(const google::protobuf::Duration& d)
{
    return {d.seconds(), d.nanos()};
}

} // namespace orrery::data::internal
