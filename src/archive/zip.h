#pragma once

#include "app/frm_base.h"
#include "archive/zip_engine.h"

#include <string>

class QCheckBox;
class QCloseEvent;
class QFrame;
class QLabel;
class QPushButton;
class QShowEvent;

// The modal window in which the backup archive is made from the data directory (Mode
// "BACKUP") or a downloaded archive is unpacked (any other mode). The caller sets, on ZipCtl,
// ItemList ("\"" + data directory + "/*.*\"") and ZIPFile, or, on UnzipCtl, ZipFile,
// Destination and Filespec; then exec()s it and, for a backup, reads result() afterwards.
// Nothing starts until the user presses Go; each window serves one action.
class TfrmZip : public TfrmBase {
    Q_OBJECT
public:
    explicit TfrmZip(QWidget* parent = nullptr);
    ~TfrmZip() override;

    TZipCtl ZipCtl;
    TUnzipCtl UnzipCtl;

    // Backup: the archive was made and not cancelled. Restore: it finished.
    bool result() const { return m_result; }

    static constexpr const char* ExcludeList = "*.CDX *.cdx *.ULB *.ulb *.ZIP *.zip *.BAK *.bak "
                                               "*.BAC *.bac *.idx *.IDX *.ops .OPS *.pdf *.xfdf "
                                               "*.htm";
    static constexpr const char* MarkerFileName = "RestoreComplete.txt";

    QLabel* pnlMajorProgressPercent;
    QFrame* pnlMajorProgressContainer;
    QFrame* pnlMajorProgressBar;
    QLabel* pnlMinorProgressPercent;
    QFrame* pnlMinorProgressContainer;
    QFrame* pnlMinorProgressBar;
    QLabel* lblProgress1;
    QLabel* lblProgress2;
    QLabel* lblStatus;
    QLabel* lblFileCount;
    // Backup only: what the data folder holds that the backup leaves out, with counts; shown
    // (and the window made taller) only when there is something to say.
    QLabel* lblLeftOut;
    QCheckBox* chkencrypt;
    QPushButton* btnGo;
    QPushButton* btnCancel;

    void btnGoClick();
    void btnCancelClick();

    void ZipCtlZipMajorStatus(const std::string& ItemName, int Percent, int& Cancel);
    void ZipCtlZipMinorStatus(const std::string& ItemName, int Percent, int& Cancel);
    void ZipCtlZipMessageCallback(int MsgID, int mbType, int p1, int p2, const std::string& sz1,
                                  std::string& sz2, int& rc);
    void UnzipCtlUnZipMajorStatus(const std::string& ItemName, int Percent, int& Cancel);
    void UnzipCtlUnZipMinorStatus(const std::string& ItemName, int Percent, int& Cancel);
    void UnzipCtlUnZipMessageCallback(int MsgID, int mbType, int p1, int p2, const std::string& sz1,
                                      std::string& sz2, int& rc);

public slots:
    // While an action runs, closing the window (title bar, Escape) asks it to cancel instead.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormShow();
    QString sourceFolder() const;
    void showLeftOut(const std::string& text);
    void runBackup();
    void runRestore();
    bool removeEarlierMarker(std::string& why);
    bool writeRestoreMarker(QString& why);

    int m_cancel = 0;
    // The engine ended the action with a failure (message 11); the cancel flag is set then
    // too, but the status must not say the user cancelled.
    bool m_failed = false;
    int m_lastMessage = -1;
    bool m_result = false;
    bool m_running = false;
    bool m_shown = false;
};
