// The worker code reads application and organisation names and loads image writers
// through Qt: the tests run inside an application object as the worker does.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Fernhollows"));
    QCoreApplication::setApplicationName(QStringLiteral("Tessaril NodeRenderer"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
