#pragma once

#include "app/frm_base.h"
#include "screens/transfer_display.h"
#include "screens/work_folder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;
class QTreeWidget;
class QWidget;
class TVaultry;

// The restore screen: a three-page wizard. The user picks a backup on the storage server,
// downloads it with an estimate (or aborts), and unpacks it into the data directory or into a
// folder chosen in the folder browser. The download lands in the working directory, and the
// unpack step reads it from there.
class TfrmFromUlvo : public TfrmBase {
    Q_OBJECT
public:
    explicit TfrmFromUlvo(QWidget* parent = nullptr);
    ~TfrmFromUlvo() override;

    QStackedWidget* pgcMain;
    QWidget* TabSheet1;
    QWidget* TabSheet2;
    QWidget* TabSheet3;

    QLabel* Panel5;
    QTreeWidget* DirList;
    QPushButton* btnDownloadNext;
    QPushButton* btnClose;

    QLabel* Panel2;
    QFrame* Shape1;
    QLabel* Label1;
    QLabel* FileToDownload;
    QLabel* Label2;
    QLabel* DownloadTo;
    QLabel* DownloadConfirm;
    QLabel* ProgressPercent;
    QFrame* ProgressBarBoundry;
    QFrame* ProgressBar;
    QLabel* lblest;
    QLabel* lbleta;
    QLabel* Label4;
    QLabel* lblelap;
    QLabel* lblStatus; // a broken download waiting to go on
    QPushButton* btnBack;
    QPushButton* btnDownloadStart;
    QPushButton* btnClose1;

    QLabel* Panel3;
    QLabel* RestoreConfirm;
    QPushButton* btnRestoreToCurrentDataDir;
    QLabel* Label3;
    QPushButton* btnRestoreTo;
    QPushButton* btnClose2;

    QTimer* Timer1;
    QTimer* DownEstimate;

    TVaultry& storage() { return *m_vaultry; }
    // The private work folder once made, else the working folder it is made in.
    std::string downloadFolder() const;

    void FormCreate();
    void Timer1Timer();
    void btnDownloadNextClick();
    void btnBackClick();
    void btnDownloadStartClick();
    void btnClose1Click();
    void btnCloseClick();
    void btnRestoreToCurrentDataDirClick();
    void btnRestoreToClick();
    void DirListColumnClick(int column);
    void TabSheet2Show();
    void DownEstimateTimer();

    // Every way of closing the window (buttons, close box, Escape) ends here. Closing while a
    // download runs stops the download first, so the run ends now instead of after a transfer
    // nobody waits for.
    void reject() override;

private:
    // The constructor's pieces, run in this order (it is also the controls' tab order).
    void buildPages();
    void buildChoosePage();
    void buildDownloadPage();
    void buildRestorePage();
    void createTimers();
    void connectHandlers();

    void connectedHandler();
    void progressHandler(std::int64_t count);
    void abortDownload();
    // The download page as before a download: Download, Back and Close usable, no figures.
    void downloadPageUsable();
    void showPage(QWidget* page);
    void restoreInto(const std::string& destination);

    std::unique_ptr<TVaultry> m_vaultry;
    bool m_downloading = false;
    bool m_aborted = false;
    bool m_closing = false;
    TWorkFolder m_work;       // the download lands here, never on a file of the user's
    std::string m_downloaded; // the archive fetched into the work folder
    std::optional<TTransferDisplay> m_display; // made once its controls are
};
