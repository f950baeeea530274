/*
 * Starts the Python login service as a child process and reads its standard output until the
 * service announces the port it chose. The constructor writes the users file into its temporary
 * folder before the process starts. exportLoginHost sets VAULTRY_LOGIN_HOST, and the destructor
 * restores that variable and kills the child. running() depends only on m_port, which is set only
 * when the "listening on" line arrives.
 */
#include "support/login_service.h"

#include "base/text.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

namespace testing_support {

namespace {

// The digest the login dialog sends: SHA-1 of the password without surrounding 0x00-0x20.
QByteArray passwordDigest(const std::string& password) {
    const QByteArray trimmed = QByteArray::fromStdString(vaultry::trimText(password));
    // toHex gives the SHA-1 digest as 40 lowercase hex characters, the form written into the users
    // file.
    return QCryptographicHash::hash(trimmed, QCryptographicHash::Sha1).toHex();
}

} // namespace

LoginService::LoginService(const std::vector<LoginAccount>& accounts) {
    // When the temporary folder could not be made, no process is started and m_port stays 0, so
    // running() is false.
    if (!m_dir.isValid()) {
        m_error = "no temporary folder";
        return;
    }
    // The users file exists before the process starts, so it is there for the service's first
    // request.
    setAccounts(accounts);
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(QStringLiteral("/usr/bin/python3"));
    // Port 0 lets the service take any free port; the real one comes back on standard output.
    m_process->setArguments({QStringLiteral(VAULTRY_SERVICE_DIR "/login_service.py"),
                             m_dir.filePath(QStringLiteral("users.txt")), QStringLiteral("--port"),
                             QStringLiteral("0")});
    m_process->start();
    if (!m_process->waitForStarted(10000)) {
        m_error = "cannot start the login service";
        return;
    }
    // Live once it prints the port it listens on.
    QElapsedTimer clock;
    clock.start();
    QByteArray output;
    // Waits in 200 ms slices for at most 15 seconds in all; a partial line stays in output until
    // its newline arrives.
    while (clock.elapsed() < 15000) {
        if (m_process->canReadLine() || m_process->waitForReadyRead(200)) {
            output += m_process->readLine();
            if (output.endsWith('\n')) {
                const QByteArray line = output.trimmed();
                output.clear();
                if (line.startsWith("listening on ")) {
                    // 13 is the length of "listening on ", so mid(13) leaves only the port digits;
                    // toInt gives 0 for anything else, and running() then stays false.
                    m_port = line.mid(13).toInt();
                    return;
                }
            }
        }
        // Checked every round, so an early exit is reported with the service's stderr instead of
        // waiting out the full 15 seconds.
        if (m_process->state() == QProcess::NotRunning) {
            m_error = "login service ended: " + m_process->readAllStandardError().toStdString();
            return;
        }
    }
    m_error = "login service did not come up";
}

LoginService::~LoginService() {
    // Restores the variable only if this object changed it; m_hadPreviousHost tells an unset
    // variable from one that was set to empty.
    if (m_exported) {
        if (m_hadPreviousHost)
            qputenv("VAULTRY_LOGIN_HOST", m_previousHost);
        else
            qunsetenv("VAULTRY_LOGIN_HOST");
    }
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        // Waits up to 5 seconds so the child has ended before m_dir, destroyed after this body,
        // removes the users file.
        m_process->waitForFinished(5000);
    }
}

std::string LoginService::hostPort() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

void LoginService::exportLoginHost() {
    if (!m_exported) {
        // Only the first call records the old value, so repeated calls still restore the value
        // from before the first one.
        m_hadPreviousHost = qEnvironmentVariableIsSet("VAULTRY_LOGIN_HOST");
        m_previousHost = qgetenv("VAULTRY_LOGIN_HOST");
        m_exported = true;
    }
    qputenv("VAULTRY_LOGIN_HOST", QByteArray::fromStdString(hostPort()));
}

void LoginService::setAccounts(const std::vector<LoginAccount>& accounts) {
    QByteArray text;
    for (const auto& account : accounts) {
        // One tab-separated line per account: user, digest, FTP user, FTP password, slots; an
        // account with Slots 5 ends its line with "5\n".
        text += QByteArray::fromStdString(account.User) + '\t' + passwordDigest(account.Password) +
                '\t' + QByteArray::fromStdString(account.FtpUser) + '\t' +
                QByteArray::fromStdString(account.FtpPassword) + '\t' +
                QByteArray::number(account.Slots) + '\n';
    }
    QFile file(m_dir.filePath(QStringLiteral("users.txt")));
    // Truncate replaces the whole file; if the file cannot be opened, the old file stays and
    // nothing is reported.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(text);
}

} // namespace testing_support
