#pragma once

#include "app/frm_base.h"

#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

// The small modal dialog in which the user types a new name for a backup on the server. The
// storage client fills it, shows it and reads edRenameTo afterwards: empty means cancelled.
// It refuses names already listed in the screen's rows and names that CheckFileName refuses;
// it never talks to the server itself.
class TfrmRename : public TfrmBase {
    Q_OBJECT
public:
    explicit TfrmRename(QWidget* parent = nullptr);

    // The names the calling screen lists, for the duplicate test.
    void setListedNames(std::vector<std::string> names) { m_listed = std::move(names); }

    QLabel* lblPrompt;
    QLineEdit* edRenameTo;
    QPushButton* btnOK;
    QPushButton* btnCancel;

    void btnOKClick();
    void btnCancelClick();

    // Every way of leaving other than OK (Cancel, Escape, the close box) is a cancel, so no
    // name reaches the server without the checks.
    void reject() override;

private:
    std::vector<std::string> m_listed;
};
