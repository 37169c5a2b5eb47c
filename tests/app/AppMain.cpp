// Runs the application's tests inside a QApplication on the offscreen platform.
#include <QApplication>
#include <gtest/gtest.h>

#include "platform/tasks/Background.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    int failed = RUN_ALL_TESTS();
    tb::platform::finishBackgroundWork();
    return failed;
}
