#include <QApplication>
#include <gtest/gtest.h>

// Every test program runs inside a Qt application on the offscreen platform, so event loops,
// timers, networking, images and fonts behave as in the station.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
