/*
 * Sets up the screen tests and gives them shared helpers. SetUp gives each test a fresh settings
 * folder, a local FTP server rooted at a temporary folder, a login service with one account and
 * cleared application state. Helpers find files on the server and in the work folder, fill in the
 * login box, wait for and pick list rows, pack and unpack archives, and turn recorded message
 * boxes into text. Helpers that use the FTP port or the remote folder need SetUp to have run
 * first.
 */
#include "screens/screen_fixture.h"

#include "app/app_state.h"
#include "archive/zip_engine.h"
#include "support/modal_driver.h"
#include "support/termination.h"

#include <QTreeWidget>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace screens_test {

using namespace testing_support;

FaultyFtpServer::FaultyFtpServer(const std::string& root, const std::string& user,
                                 const std::string& password,
                                 const std::vector<std::string>& options) {
    // The server is a Python script run from the source tree; extra options follow the root, user
    // and password arguments.
    const std::string script = VAULTRY_SOURCE_DIR "/tests/screens/test_ftpd.py";
    const std::string port = std::to_string(freeLoopbackPort());
    std::vector<const char*> argv = {"/usr/bin/python3", script.c_str(), port.c_str(),
                                     root.c_str(),       user.c_str(),   password.c_str()};
    for (const std::string& option : options)
        argv.push_back(option.c_str());
    // The argument list must end with a null pointer for the process start; the strings it points
    // to stay alive through the call.
    argv.push_back(nullptr);
    start(argv.data(), std::stoi(port), m_logDir.file("ftpd.log"));
}

void ScreenTest::SetUp() {
    undoTermination();
    ::setenv("VAULTRY_SETTINGS_DIR", m_settings.path().c_str(), 1);

    // The user's folder under the server root is made before the server starts, so remote() names
    // a folder that exists.
    std::filesystem::create_directories(remote());
    m_ftp = std::make_unique<PyFtpServer>(m_root.path(), kFtpUser, kFtpPassword);
    ASSERT_TRUE(m_ftp->running()) << m_ftp->error();
    // Here retries=0; a fixture that needs retries writes serv.ini again after this.
    writeServIni(m_ftp->port());

    m_login = std::make_unique<LoginService>(
        std::vector<LoginAccount>{{kUser, kPassword, kFtpUser, kFtpPassword, 5}});
    ASSERT_TRUE(m_login->running()) << m_login->error();
    m_login->exportLoginHost();

    // App state is global and outlives a test, so each field a test may set is reset here.
    App().Mode.clear();
    App().DataDir = m_data.path();
    App().BackupName.clear();
    App().Password.clear();
}

void ScreenTest::TearDown() {
    App().HideNotice();
    ::unsetenv("VAULTRY_SETTINGS_DIR");
}

void ScreenTest::writeServIni(int port) {
    writeFile(m_settings.file("serv.ini"),
              "[SERVER]\nport=" + std::to_string(port) +
                  "\nhost=127.0.0.1\npassive=1\nbinary=1\ntimeout=20\nretries=0\n");
}

std::string ScreenTest::remote(const std::string& name) const {
    const std::string dir = m_root.file(kUser);
    // An empty name gives the folder itself: remote() is root/kUser and remote("big.ulb") is
    // root/kUser/big.ulb.
    return name.empty() ? dir : dir + "/" + name;
}

std::string ScreenTest::downloaded(const std::string& name) const {
    std::error_code ec;
    // With an error code, a missing work folder gives no entries instead of throwing, so the
    // result is then an empty string.
    for (const auto& entry : std::filesystem::directory_iterator(m_work.path(), ec)) {
        const std::string folder = entry.path().filename().string();
        // rfind at position 0 is a prefix test; the first matching work folder that holds the file
        // wins.
        if (folder.rfind("vaultry-work-", 0) == 0 &&
            std::filesystem::exists(entry.path() / name, ec))
            return (entry.path() / name).string();
    }
    return {};
}

std::vector<std::string> ScreenTest::workEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_work.path(), ec)) {
        const std::string name = entry.path().filename().string();
        // These two files are left out, and the names are sorted so comparisons do not depend on
        // directory order.
        if (name != "ftpdir.txt" && name != "limit.txt")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void ScreenTest::answerLogin() {
    onModalNamed(QStringLiteral("frmLogin"), [](QWidget* login) {
        setText(login, QStringLiteral("edUsername"), QString::fromLatin1(kUser));
        setText(login, QStringLiteral("edPassword"), QString::fromLatin1(kPassword));
        click(login, QStringLiteral("btnOK"));
    });
}

bool ScreenTest::waitForList(QWidget* screen, int rows) {
    auto* list = screen->findChild<QTreeWidget*>(QStringLiteral("DirList"));
    // Fails at once if the screen has no DirList; otherwise waits up to 30 s for exactly that many
    // top-level rows.
    return list &&
           waitFor([&] { return list->topLevelItemCount() == rows; }, std::chrono::seconds(30));
}

bool ScreenTest::selectRow(QTreeWidget* list, const std::string& caption) {
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list->topLevelItem(i);
        if (item->text(0).toStdString() == caption) {
            // Clearing first leaves only this row selected; the first row with that caption wins,
            // and false means none matched.
            list->clearSelection();
            item->setSelected(true);
            list->setCurrentItem(item);
            return true;
        }
    }
    return false;
}

void ScreenTest::packArchive(const std::string& folder, const std::string& archive,
                             const std::string& password) {
    TZipCtl zip;
    zip.ItemList = "\"" + folder + "/*.*\"";
    zip.ZIPFile = archive;
    // Encryption is on only when a password is given.
    zip.EncryptFlag = !password.empty();
    zip.EncryptCode = password;
    zip.CompressionFactor = 9;
    zip.NoDirectoryEntriesFlag = true;
    zip.NoDirectoryNamesFlag = true;
    zip.setAction(TZipCtl::ActionArchive);
    // A failed assertion here leaves only this helper, not the calling test.
    ASSERT_EQ(zip.ErrorCode, 0);
    ASSERT_TRUE(std::filesystem::exists(archive));
}

void ScreenTest::unpackArchive(const std::string& archive, const std::string& folder,
                               const std::string& password) {
    TUnzipCtl unzip;
    unzip.ZipFile = archive;
    unzip.Destination = folder;
    unzip.DecryptFlag = !password.empty();
    unzip.DecryptCode = password;
    unzip.setAction(TUnzipCtl::ActionExtract);
}

std::vector<std::string> boxLog(const UiRecorder& ui) {
    // Indexed by the box kind's value, so this order must match TBoxKind; a warning "x" becomes
    // "warning: x".
    static const char* kinds[] = {"info", "error", "warning", "ask", "failure"};
    std::vector<std::string> log;
    for (const RecordedBox& box : ui.boxes())
        log.push_back(std::string(kinds[static_cast<int>(box.kind)]) + ": " +
                      box.text.toStdString());
    return log;
}

bool shown(const UiRecorder& ui, TBoxKind kind, const std::string& text) {
    // Only a whole-text match counts.
    for (const QString& t : ui.texts(kind))
        if (t.toStdString() == text)
            return true;
    return false;
}

} // namespace screens_test
