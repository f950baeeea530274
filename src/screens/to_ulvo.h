#pragma once

#include "app/frm_base.h"
#include "screens/kept_archive.h"
#include "screens/transfer_display.h"
#include "screens/work_folder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vaultry {
class GrowingFile;
}

class QCloseEvent;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QTreeWidget;
class TVaultry;
struct TUploadOutcome;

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
    QLabel* lblStatus; // a broken upload waiting to go on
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
    // The upload has ended, well or not: the storage client's outcome is shown.
    void uploadEndedHandler();
    // Lists the slots and reads the limit, then enables Send or blocks it (with the warning
    // when `warnWhenFull` and the limit has been reached).
    void runSlotCheck(bool warnWhenFull);
    void progressHandler(std::int64_t count);
    // The archive for this backup: the one kept from a failed try while the data folder is
    // unchanged, else one packed now in the archive step window. False when none was made.
    // Packs the data folder into a new archive; with `growing`, its upload reads it meanwhile.
    bool packArchive(const std::shared_ptr<vaultry::GrowingFile>& growing);
    // Sends an archive kept from an earlier try, or packs and sends at once.
    void sendKept();
    void packAndSend();
    // Ends the transfer state with the outcome's one message (none when it has been shown): a
    // complete backup closes the screen; after anything else the screen is usable again, Send
    // as the slot check allows.
    void endTransfer(const TUploadOutcome& outcome);
    // While an upload and the replacement after it run, the actions that need the connection
    // are unavailable.
    void setTransferring(bool on);
    // Adds the listed backups as rows, clearing the list first when asked.
    void fillList(bool clearFirst);
    bool nameCheck();
    // The backup chosen for Delete or Rename: false while the connection is busy, and after
    // saying so when no row is selected.
    bool chosenBackup(std::string& name);

    std::unique_ptr<TVaultry> m_vaultry;
    TWorkFolder m_work;
    TKeptArchive m_kept;
    std::string m_name;    // the backup's name, as checked
    std::string m_archive; // the archive, in the work folder
    // The archive being packed while it is sent; its size is known only once it is complete.
    std::shared_ptr<vaultry::GrowingFile> m_growing;
    bool m_transferring = false;
    bool m_sendAllowed = false; // the last slot check left room for one more backup
    int m_slotLimit = 0;
    std::optional<TTransferDisplay> m_display; // made once its controls are
};
