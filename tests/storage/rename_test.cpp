/*
 * Tests the rename dialog that asks for a backup's new name. The fixture builds the dialog with
 * two names already listed on the server and records every message box, so each test can read back
 * the warnings the dialog raised. Pressing OK checks the typed name against the listed names and
 * the filename rules, and the dialog stays open while any warning is raised. Every other way of
 * leaving returns Rejected and empties the field.
 */
#include "storage/rename.h"

#include "support/box_recorder.h"
#include "support/modal_driver.h"
#include "support/work_dir.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

using testing_support::UiRecorder;

const QString exists = QStringLiteral("Filename already exists on server.");
const QString invalid = QStringLiteral("Invalid filename.");
const QString spaces = QStringLiteral("Filename cannot contain spaces.");

class RenameDialog : public testing::Test {
protected:
    // The two listed names differ in case, so cases that type BACKUP1.ULB or " backup2.ULB " show
    // that the comparison ignores case and surrounding blanks.
    RenameDialog() { dialog.setListedNames({"backup1.ulb", "Backup2.ulb"}); }

    testing_support::WorkDir work;
    // Declared before the dialog, so it is constructed first and destroyed last of the two.
    UiRecorder ui;
    TfrmRename dialog;
};

TEST_F(RenameDialog, LooksAsDesigned) {
    EXPECT_EQ(dialog.objectName(), QStringLiteral("frmRename"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("New Filename"));
    EXPECT_EQ(dialog.size(), QSize(327, 83));
    EXPECT_EQ(dialog.pos(), QPoint(498, 224));
    EXPECT_EQ(dialog.lblPrompt->text(), QStringLiteral("Rename file ??? to"));
    EXPECT_TRUE(dialog.edRenameTo->text().isEmpty());
    EXPECT_EQ(dialog.btnOK->text(), QStringLiteral("OK"));
    EXPECT_EQ(dialog.btnCancel->text(), QStringLiteral("Cancel"));
    EXPECT_FALSE(dialog.btnOK->isDefault());
}

// One typed name and the warnings, in order, that pressing OK must raise for it.
struct OkCase {
    const char* typed;
    std::vector<QString> warnings; // empty: accepted
};

// Lets gtest name a failing case by its typed text rather than by the struct's bytes.
void PrintTo(const OkCase& c, std::ostream* os) {
    *os << '"' << c.typed << '"';
}

class RenameOk : public RenameDialog, public testing::WithParamInterface<OkCase> {};

TEST_P(RenameOk, RefusesListedAndInvalidNamesAndStaysOpen) {
    const OkCase& c = GetParam();
    dialog.show();
    dialog.edRenameTo->setText(QString::fromUtf8(c.typed));
    dialog.btnOK->click();

    // Order counts: "new name.ulb" must warn about spaces before the general invalid-name warning.
    EXPECT_EQ(ui.texts(TBoxKind::Warning), c.warnings);
    // The dialog hides only on acceptance, so its visibility tells a refused name from an accepted
    // one.
    EXPECT_EQ(dialog.isVisible(), !c.warnings.empty());
    // Refused or not, the typed text stays: it is the answer, or the user corrects it.
    EXPECT_EQ(dialog.edRenameTo->text(), QString::fromUtf8(c.typed));
    if (c.warnings.empty()) {
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
}

// "  backup3.ulb  " passes while "  " is refused as invalid rather than for spaces, so blanks are
// trimmed before the checks run.
INSTANTIATE_TEST_SUITE_P(
    Names, RenameOk,
    testing::Values(OkCase{"backup1.ulb", {exists}}, OkCase{"BACKUP1.ULB", {exists}},
                    OkCase{" backup2.ULB ", {exists}}, OkCase{"new name.ulb", {spaces, invalid}},
                    OkCase{"", {invalid}}, OkCase{"  ", {invalid}}, OkCase{"..", {invalid}},
                    OkCase{".", {invalid}}, OkCase{"../backup3.ulb", {invalid}},
                    OkCase{"sub/backup3.ulb", {invalid}}, OkCase{"sub\\backup3.ulb", {invalid}},
                    OkCase{"a\x01z", {invalid}}, OkCase{"backup3.ulb", {}}, OkCase{"backup3", {}},
                    OkCase{"  backup3.ulb  ", {}},
                    // The program's own names on the server: a backup named so would be taken
                    // for a leftover and removed.
                    OkCase{"vaultry-upload-0123456789abcdef.part", {invalid}},
                    OkCase{" backup1.ulb-previous-0a1b2c3d ", {invalid}},
                    OkCase{"backup1.ulb-previous-draft", {}}));

TEST_F(RenameDialog, EveryWayOutButOkIsACancel) {
    const std::function<void(QWidget*)> leave[] = {
        [](QWidget* w) { testing_support::click(w, QStringLiteral("btnCancel")); },
        [](QWidget* w) { w->close(); },
        [](QWidget* w) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            // Escape goes to the focused child when there is one, as a real key press would.
            QApplication::sendEvent(w->focusWidget() ? w->focusWidget() : w, &escape);
        },
    };
    for (const auto& action : leave) {
        dialog.edRenameTo->setText(QStringLiteral("unchecked name.ulb"));
        testing_support::onModalNamed(QStringLiteral("frmRename"), action);
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
        EXPECT_TRUE(dialog.edRenameTo->text().isEmpty());
    }
    // No way out but OK validates the name, so the name with a space never raises a warning.
    EXPECT_TRUE(ui.boxes().empty());
}

} // namespace
