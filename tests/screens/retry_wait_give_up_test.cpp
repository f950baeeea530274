// Giving up while a broken transfer waits to go on: the wait ends at once, whatever is left of
// its back-off, nothing is said beyond what giving up itself says, and what the transfer made
// is neither a backup on the server nor a download on the disk.
#include "screens/screen_fixture.h"

#include "app/app_state.h"
#include "base/clock.h"
#include "screens/from_ulvo.h"
#include "screens/to_ulvo.h"
#include "storage/storage_client.h"
#include "support/fault_relay.h"
#include "support/modal_driver.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;

namespace screens_test {
namespace {

// Each back-off is stretched tenfold: the first, 2 s, becomes 20 s. A wait that ends within
// half of that has been ended by the user, however busy the machine is.
constexpr double kDelayScale = 10.0;
constexpr long long kWaitMs = 20000;
const std::string kFirstWait = "Connection lost. Trying again in 2 s (attempt 1 of 2)";

// The way the user leaves the wait, as a click would: from a timer inside the wait's own loop,
// once the screen's status line tells of the wait. Notes when it acted.
class GiveUpDuringWait {
public:
    GiveUpDuringWait(QLabel* status, std::function<void()> giveUp)
        : m_status(status), m_giveUp(std::move(giveUp)) {
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            if (m_status->isHidden() || m_status->text().isEmpty())
                return;
            m_poll.stop();
            m_seen = m_status->text().toStdString();
            m_at = vaultry::tickCountMs();
            m_giveUp();
        });
        m_poll.start(20);
    }

    bool acted() const { return m_at >= 0; }
    long long since() const { return vaultry::tickCountMs() - m_at; }
    const std::string& statusSeen() const { return m_seen; }

private:
    QLabel* m_status;
    std::function<void()> m_giveUp;
    QTimer m_poll;
    long long m_at = -1;
    std::string m_seen;
};

// The relay in front of the test's server, and serv.ini pointing at it with two attempts.
class RetryWaitTest : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        m_relay = std::make_unique<FaultRelay>(m_ftp->port(), m_ftp->pasvLow(), m_ftp->pasvHigh());
        ASSERT_TRUE(m_relay->running()) << m_relay->error();
        writeFile(m_settings.file("serv.ini"),
                  "[SERVER]\nport=" + std::to_string(m_ftp->port()) + "\nhost=" +
                      FaultRelay::kAddress + "\npassive=1\nbinary=1\ntimeout=20\nretries=2\n");
    }

    std::unique_ptr<FaultRelay> m_relay;
};

enum class BackupGiveUp { Escape, CloseBox };

struct BackupCase {
    const char* what;
    BackupGiveUp how;
};

void PrintTo(const BackupCase& c, std::ostream* os) {
    *os << c.what;
}

class BackupWaitTest : public RetryWaitTest, public testing::WithParamInterface<BackupCase> {};

// The backup screen offers no cancel for a running upload: the user gives up by closing it.
TEST_P(BackupWaitTest, ClosingDuringTheWaitEndsItWithoutAWord) {
    const BackupCase& c = GetParam();
    App().Mode = "BACKUP";
    App().BackupName = "tuesday";
    writeFile(dataDir() + "/big.dat", randomBytes(2000000, 7));
    writeFile(remote(".limit"), "5\n");
    m_relay->arm(RelayFault::onData(RelayAction::Reset, RelayDirection::Up, 500000).of("STOR"));

    answerLogin();
    auto screen = std::make_unique<TfrmToUlvo>();
    screen->show();
    ASSERT_TRUE(waitForList(screen.get(), 0));
    ASSERT_TRUE(waitFor([&] { return screen->btnUpload->isEnabled(); }, std::chrono::seconds(30)));
    screen->storage().RetryDelayScale = kDelayScale;

    GiveUpDuringWait giveUp(screen->lblStatus, [&] {
        if (c.how == BackupGiveUp::Escape)
            QTest::keyClick(screen->edSaveAs, Qt::Key_Escape);
        else
            screen->reject(); // where the window's close box leads
    });
    onModalNamed(QStringLiteral("frmZip"),
                 [](QWidget* zip) { click(zip, QStringLiteral("btnGo")); });
    screen->btnUpload->click();
    // The upload is over once Delete is usable again.
    ASSERT_TRUE(waitFor([&] { return giveUp.acted() && screen->btnDelete->isEnabled(); },
                        std::chrono::seconds(60)))
        << c.what << ": the wait was never reached or never ended";
    EXPECT_LT(giveUp.since(), kWaitMs / 2) << c.what;
    EXPECT_EQ(giveUp.statusSeen(), kFirstWait) << c.what;
    drainEvents();
    EXPECT_FALSE(screen->isVisible()) << c.what;
    EXPECT_TRUE(ui.boxes().empty()) << c.what << ": " << ::testing::PrintToString(boxLog(ui));
    EXPECT_FALSE(m_relay->snapshot().fired.empty()) << "the cut never happened";
    screen.reset();

    // Nothing carries the backup's name: what reached the server is at most the upload's
    // temporary file.
    for (const auto& entry : fs::directory_iterator(remote())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == ".limit" || name.rfind("vaultry-upload-", 0) == 0)
            << c.what << ": " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BackupWaitTest,
                         testing::Values(BackupCase{"Escape", BackupGiveUp::Escape},
                                         BackupCase{"close box", BackupGiveUp::CloseBox}));

enum class RestoreGiveUp { Abort, CloseBox };

struct RestoreCase {
    const char* what;
    RestoreGiveUp how;
};

void PrintTo(const RestoreCase& c, std::ostream* os) {
    *os << c.what;
}

class RestoreWaitTest : public RetryWaitTest, public testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreWaitTest, GivingUpDuringTheWaitEndsIt) {
    const RestoreCase& c = GetParam();
    App().Mode = "RESTORE";
    writeFile(remote("big.ulb"), randomBytes(2000000, 8));
    writeFile(dataDir() + "/ledger.txt", "mine\n");
    m_relay->arm(RelayFault::onData(RelayAction::Reset, RelayDirection::Down, 500000).of("RETR"));

    answerLogin();
    auto screen = std::make_unique<TfrmFromUlvo>();
    screen->show();
    ASSERT_TRUE(waitForList(screen.get(), 1));
    screen->storage().RetryDelayScale = kDelayScale;
    ASSERT_TRUE(selectRow(screen->DirList, "big.ulb"));
    screen->btnDownloadNext->click();
    ASSERT_EQ(screen->pgcMain->currentWidget(), screen->TabSheet2);

    GiveUpDuringWait giveUp(screen->lblStatus, [&] {
        if (c.how == RestoreGiveUp::Abort)
            screen->btnClose1->click();
        else
            screen->reject();
    });
    // The download, its wait included, runs inside the click.
    screen->btnDownloadStart->click();
    ASSERT_TRUE(giveUp.acted()) << c.what << ": the wait was never reached";
    EXPECT_LT(giveUp.since(), kWaitMs / 2) << c.what;
    EXPECT_EQ(giveUp.statusSeen(), kFirstWait) << c.what;
    drainEvents();

    // Abort says what it has always said; closing says nothing.
    const std::vector<std::string> boxes =
        c.how == RestoreGiveUp::Abort
            ? std::vector<std::string>{"warning: Upload has been canceled."}
            : std::vector<std::string>{};
    EXPECT_EQ(boxLog(ui), boxes) << c.what;
    EXPECT_EQ(downloaded("big.ulb"), "") << c.what << ": a partial download was left behind";
    std::vector<std::string> inData;
    for (const auto& entry : fs::directory_iterator(dataDir()))
        inData.push_back(entry.path().filename().string());
    EXPECT_EQ(inData, std::vector<std::string>{"ledger.txt"}) << c.what;
    EXPECT_EQ(readFile(dataDir() + "/ledger.txt"), "mine\n") << c.what;
    if (c.how == RestoreGiveUp::Abort) {
        EXPECT_TRUE(screen->isVisible());
        EXPECT_EQ(screen->btnClose1->text(), QStringLiteral("Close"));
        EXPECT_TRUE(screen->btnDownloadStart->isEnabled());
        EXPECT_TRUE(screen->btnBack->isEnabled());
    } else {
        EXPECT_FALSE(screen->isVisible());
    }
    EXPECT_FALSE(m_relay->snapshot().fired.empty()) << "the cut never happened";
}

INSTANTIATE_TEST_SUITE_P(Cases, RestoreWaitTest,
                         testing::Values(RestoreCase{"Abort", RestoreGiveUp::Abort},
                                         RestoreCase{"close box", RestoreGiveUp::CloseBox}));

} // namespace
} // namespace screens_test
