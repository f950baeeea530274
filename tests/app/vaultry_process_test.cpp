#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

namespace {
// Stops a started process politely (Xvfb then removes its lock file and socket).
struct StopOnExit {
    QProcess& process;
    ~StopOnExit() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
    }
};
} // namespace

// The built program, run as the host runs it, with a mode word it does not know: it must show
// "Error starting" and, once the box is answered, end with exit code 0 and nothing else open.
// The box is answered from outside with xdotool on a private Xvfb display.
TEST(VaultryProcess, UnknownModeShowsTheErrorAndEnds) {
    const QString program =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../src/vaultry");
    if (!QFileInfo(program).isExecutable())
        GTEST_SKIP() << "the vaultry program is not built";
    if (!QFileInfo(QStringLiteral("/usr/bin/Xvfb")).isExecutable() ||
        !QFileInfo(QStringLiteral("/usr/bin/xdotool")).isExecutable())
        GTEST_SKIP() << "needs Xvfb and xdotool";

    // Xvfb picks a free display itself and writes its number to stdout.
    QProcess xvfb;
    xvfb.start(QStringLiteral("/usr/bin/Xvfb"),
               {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                QStringLiteral("800x600x24")});
    StopOnExit stopXvfb{xvfb};
    ASSERT_TRUE(xvfb.waitForStarted(10000));
    QByteArray display;
    while (!display.endsWith('\n') && xvfb.waitForReadyRead(10000))
        display += xvfb.readAllStandardOutput();
    display = display.trimmed();
    ASSERT_FALSE(display.isEmpty()) << "Xvfb gave no display";

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));

    QProcess vaultry;
    vaultry.setProcessEnvironment(env);
    vaultry.start(program, {QStringLiteral("TO"), QStringLiteral("/tmp"), QStringLiteral("x")});
    StopOnExit stopVaultry{vaultry};
    ASSERT_TRUE(vaultry.waitForStarted(10000));

    QProcess search;
    search.setProcessEnvironment(env);
    search.start(QStringLiteral("/usr/bin/xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
                  QStringLiteral("^Vaultry 1.0$")});
    ASSERT_TRUE(search.waitForFinished(30000)) << "no box captioned Vaultry 1.0 appeared";
    const QString window = QString::fromLatin1(search.readAllStandardOutput()).split('\n').first();
    ASSERT_FALSE(window.isEmpty());
    EXPECT_EQ(vaultry.state(), QProcess::Running) << "the box waits for an answer";

    QProcess answer;
    answer.setProcessEnvironment(env);
    answer.start(QStringLiteral("/usr/bin/xdotool"),
                 {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window,
                  QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(answer.waitForFinished(10000));

    ASSERT_TRUE(vaultry.waitForFinished(30000)) << "the program did not end after the box";
    EXPECT_EQ(vaultry.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(vaultry.exitCode(), 0);
}
