// The test command's option parser on the core library, where no pre-splitting of the tool's own
// arguments takes the "=" form apart.

#include "database/module_database.h"
#include "orreryctl_app.h"
#include "std_capture.h"

#include <gtest/gtest.h>

TEST(DatabaseTestCommand, AnOptionJoinedToItsValueIsInvalid)
{
    char program[] = "orreryctl";
    char* argv[] = {program, nullptr};
    OrreryCtl::App app(1, argv);
    auto* module = new OrreryCtl::ModuleDatabase(&app);
    app.add_module(module);
    for (const char* option : {"--table-prefix=x", "-t=x"}) {
        QStringList args{QStringLiteral("test"), QString::fromLatin1(option)};
        OrreryCtlTest::StdCapture capture;
        EXPECT_EQ(module->handle(args), OrreryCtl::STOP_FAILURE);
        EXPECT_EQ(capture.out(), std::string("\nInvalid option '") + option + "' for command 'test'\n");
        EXPECT_EQ(capture.err(), "");
    }
}
