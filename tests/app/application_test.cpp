#include "app/application.h"

#include <QGuiApplication>
#include <QIcon>
#include <QWidget>
#include <gtest/gtest.h>

// A task bar shows the window's icon: without one it shows a blank square.
TEST(Application, EveryWindowCarriesTheProgramIcon) {
    setApplicationIdentity();
    QWidget window;
    const QIcon icon = window.windowIcon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_FALSE(icon.pixmap(32, 32).isNull());
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("vaultry"));
}
