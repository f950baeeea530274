#pragma once

#include "support/box_recorder.h"
#include "support/ftp_servers.h"
#include "support/login_service.h"
#include "support/work_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class QTreeWidget;
class QWidget;

namespace screens_test {

// pyftpdlib with a fault switched on (tests/screens/test_ftpd.py): "--rate N" moves data at
// most N bytes a second, "--truncate-uploads" keeps half of every uploaded file.
class FaultyFtpServer : public testing_support::ServerProcess {
public:
    FaultyFtpServer(const std::string& root, const std::string& user, const std::string& password,
                    const std::vector<std::string>& options);

private:
    testing_support::TempDir m_logDir;
};

// Everything a transfer screen meets in a run: the reference login service with the account
// alice / "pw-alice", pyftpdlib holding alice's remote directory, serv.ini pointing at it (in
// a settings folder of this test), a data directory, and a working directory the test runs in.
// Message boxes go to `ui`.
class ScreenTest : public testing::Test {
protected:
    static constexpr const char* kUser = "alice";
    static constexpr const char* kPassword = "pw-alice";
    static constexpr const char* kFtpUser = "storeAlice";
    static constexpr const char* kFtpPassword = "Store_Pass1";

    void SetUp() override;
    void TearDown() override;

    // serv.ini naming 127.0.0.1:port.
    void writeServIni(int port);
    // The remote directory of alice on the FTP server.
    std::string remote(const std::string& name = "") const;
    std::string work(const std::string& name) const { return m_work.file(name); }
    // The copy of `name` in the program's own folder in the working directory; "" when none.
    std::string downloaded(const std::string& name) const;
    // What the working directory holds (top level, sorted), but for the listing and limit
    // copies that the program keeps there by name.
    std::vector<std::string> workEntries() const;
    const std::string& dataDir() const { return m_data.path(); }

    // Answers the next login dialog with alice's credentials.
    void answerLogin();
    // Waits until the screen's list has been filled after the login.
    bool waitForList(QWidget* screen, int rows);
    // Selects the row with this caption; false when there is none.
    static bool selectRow(QTreeWidget* list, const std::string& caption);

    // A backup archive of `folder` packed by the real zip engine, encrypted with `password`.
    static void packArchive(const std::string& folder, const std::string& archive,
                            const std::string& password);
    // Unpacks a backup archive into `folder` with the real zip engine.
    static void unpackArchive(const std::string& archive, const std::string& folder,
                              const std::string& password);

    testing_support::UiRecorder ui;
    std::unique_ptr<testing_support::LoginService> m_login;
    std::unique_ptr<testing_support::PyFtpServer> m_ftp;
    testing_support::TempDir m_root;
    testing_support::TempDir m_settings;
    testing_support::WorkDir m_work;
    testing_support::TempDir m_data;
};

// The texts of all boxes, in order, each prefixed by its kind, for readable failure messages.
std::vector<std::string> boxLog(const testing_support::UiRecorder& ui);
// Whether some box of that kind showed exactly this text.
bool shown(const testing_support::UiRecorder& ui, TBoxKind kind, const std::string& text);

} // namespace screens_test
