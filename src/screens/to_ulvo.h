#pragma once

#include "app/frm_base.h"
#include "screens/task_bar_title.h"
#include "screens/transfer_estimate.h"
#include "screens/work_folder.h"

#include <cstdint>
#include <memory>
#include <string>

class QCloseEvent;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QTreeWidget;
class TVaultry;

// The backup screen: the user names a new backup, which is packed from the data directory in
// the archive step window and uploaded into the user's directory on the storage server; the
// remote backups are listed and can be deleted or renamed.
class TfrmToUlvo : public TfrmBase {
    Q_OBJECT
public:
    explicit TfrmToUlvo(QWidget* parent = nullptr);
    ~TfrmToUlvo() override;

    QFrame* Panel1;
    QLabel* Label1;
    QLineEdit* edSaveAs;
    QPushButton* btnUpload;
    QLabel* lblest;
    QLabel* lbleta;
    QLabel* lblspeed;
    QLabel* Label4;
    QLabel* lblelap;
    QPushButton* btnDelete;
    QPushButton* btnRename;
    QLabel* Label2;
    QLabel* lblMaxSlots;
    QTreeWidget* DirList;
    QFrame* Panel2;
    QLabel* ProgressPercent;
    QFrame* ProgressBarBoundry;
    QFrame* ProgressBar;
    QTimer* Timer1;
    QTimer* UpEstimate;

    TVaultry& storage() { return *m_vaultry; }
    int slotLimit() const { return m_slotLimit; }

    void FormCreate();
    void Timer1Timer();
    void btnUploadClick();
    void btnDeleteClick();
    void btnRenameClick();
    void DirListColumnClick(int column);
    void UpEstimateTimer();

private:
    void connectedHandler();
    void uploadDoneHandler();
    void uploadFailedHandler();
    // Lists the slots and reads the limit, then enables Send or blocks it (with the warning
    // when `warnWhenFull` and the limit has been reached).
    void runSlotCheck(bool warnWhenFull);
    void progressHandler(std::int64_t count);
    // Ends a backup that did not reach "Upload is complete.": one error box, then the screen
    // closes.
    void endUnconfirmed(const std::string& message);
    // While an upload and the replacement after it run, the actions that need the connection
    // are unavailable.
    void setTransferring(bool on);
    // Adds the listed backups as rows, clearing the list first when asked.
    void fillList(bool clearFirst);
    bool nameCheck();

    std::unique_ptr<TVaultry> m_vaultry;
    TWorkFolder m_work;
    std::string m_name;     // the backup's name, as checked
    std::string m_archive;  // the archive, in the work folder
    std::string m_tempName; // the upload's own name on the server until it is verified
    bool m_transferring = false;
    bool m_uploading = false;
    int m_slotLimit = 0;
    vaultry::TTransferEstimate m_estimate;
    TTaskBarTitle m_title{this};
};
