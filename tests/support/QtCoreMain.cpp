// Test main for code that runs on the Qt event loop.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "platform/tasks/Background.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    int failed = RUN_ALL_TESTS();
    tb::platform::finishBackgroundWork();
    return failed;
}
