#pragma once
// The fixture dumps of the golden tests (also the fuzz target's seeds), each in either byte order.

#include "ct_dump_writer.h"

#include <QStringList>

namespace CtTest {

QStringList fixtureNames();
// The named fixture written in the given byte order.
DumpWriter makeFixture(const QString& name, bool bigEndian);

} // namespace CtTest
