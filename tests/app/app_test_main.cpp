#include "app/application.h"

#include <gtest/gtest.h>

// The application-shell tests run under the program's own application object, so a failure
// escaping a handler is caught the way the program catches it. Because this file defines
// main(), the shared test main of the support library is not linked into this program.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
