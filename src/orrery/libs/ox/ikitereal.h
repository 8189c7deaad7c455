#pragma once
// Feed of request-inspection data from the node link, registered as "IKiteReal".

#include "data/kite_functions.h"
#include "data/kite_sql.h"
#include "data/kite_storage.h"
#include "ox_export.h"
#include "ox_version.h"

#include <QObject>

namespace VornPHPX {

class OX_EXPORT IKiteReal : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void functions(const orrery::data::kite::Functions& data);
    void storage(const orrery::data::kite::Storage& data);
    void sql_queries(const orrery::data::kite::SqlQueries& data);
};

} // namespace VornPHPX

#define VornPHPX_IKiteReal_iid ORRERY_IID_PREFIX "VornPHPX.IKiteReal/2.0"
Q_DECLARE_INTERFACE(VornPHPX::IKiteReal, VornPHPX_IKiteReal_iid)
