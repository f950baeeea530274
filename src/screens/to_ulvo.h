#pragma once

#include "app/frm_base.h"
#include "screens/task_bar_title.h"
#include "screens/transfer_estimate.h"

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
    void progressHandler(std::int64_t count);
    // Adds the listed backups as rows, clearing the list first when asked.
    void fillList(bool clearFirst);
    bool nameCheck();
    std::string saveAsTrimmed() const;

    std::unique_ptr<TVaultry> m_vaultry;
    bool m_uploading = false;
    int m_slotLimit = 0;
    vaultry::TTransferEstimate m_estimate;
    TTaskBarTitle m_title{this};
};
