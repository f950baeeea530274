/*
 * Builds the rename dialog with fixed geometry and vets the typed name on OK. A refused name shows
 * a warning and leaves the dialog open for editing; only a name that passes every test closes it
 * with accept. Every other way out clears the edit first.
 */
#include "storage/rename.h"
#include "app/dialog_font.h"

#include "app/app_state.h"
#include "storage/check_file_name.h"
#include "storage/ulvoutils.h"
#include "storage/upload_temp_name.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

#include <vector>

TfrmRename::TfrmRename(QWidget* parent) : TfrmBase(parent) {
    setObjectName(QStringLiteral("frmRename"));
    setWindowTitle(QStringLiteral("New Filename"));
    setFont(dialog_font::arial(8));
    setFixedSize(327, 83);
    // Placed, not centred.
    move(498, 224);

    // The caller replaces this prompt with the real file name before showing the dialog.
    lblPrompt = new QLabel(QStringLiteral("Rename file ??? to"), this);
    lblPrompt->setObjectName(QStringLiteral("lblPrompt"));
    lblPrompt->move(14, 11);

    edRenameTo = new QLineEdit(this);
    edRenameTo->setObjectName(QStringLiteral("edRenameTo"));
    edRenameTo->setGeometry(14, 24, 305, 21);

    btnOK = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"),
                            this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(166, 53, 75, 25);

    btnCancel = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                                QStringLiteral("Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(245, 53, 75, 25);

    for (QPushButton* button : {btnOK, btnCancel}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    connect(btnOK, &QPushButton::clicked, this, &TfrmRename::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmRename::btnCancelClick);
}

void TfrmRename::btnOKClick() {
    const std::string text = edRenameTo->text().toStdString();
    // The duplicate test compares the text as typed, while the program-owned test below uses its
    // trimmed form.
    if (FindItem(m_listed, text) >= 0) {
        App().WarningBox("Filename already exists on server.");
        return;
    }
    // A name of the program's own form would be taken for a leftover of its own and removed.
    if (!CheckFileName(text) || isProgramOwnedName(vaultry::trimText(text))) {
        App().WarningBox("Invalid filename.");
        return;
    }
    accept();
}

void TfrmRename::btnCancelClick() {
    reject();
}

void TfrmRename::reject() {
    // Cleared before closing, so the caller reading the edit afterwards finds it empty.
    edRenameTo->clear();
    TfrmBase::reject();
}
