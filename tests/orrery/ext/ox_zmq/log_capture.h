#pragma once
// The shared test log capture under the name these tests use.

#include "../../../tools/log_capture/log_capture.h"

namespace OxZmqTest {

using LogCapture = OrreryTest::LogCapture;

} // namespace OxZmqTest
