/*
 * Checks that InfoBox and AskBox reach the recorder in order, with the program caption, the text
 * unchanged, and the queued answer returned from AskBox.
 */
#include "app/app_state.h"
#include "support/box_recorder.h"

#include <gtest/gtest.h>

using testing_support::UiRecorder;

TEST(AppState, BoxesCarryTheCaptionAndExactText) {
    UiRecorder ui;
    ui.queueAnswer(true);
    App().InfoBox("one\ntwo");
    EXPECT_TRUE(App().AskBox("sure?"));
    ASSERT_EQ(ui.boxes().size(), 2u);
    EXPECT_EQ(ui.boxes()[0].caption, QStringLiteral("Vaultry 1.0"));
    EXPECT_EQ(ui.boxes()[0].text, QStringLiteral("one\ntwo"));
    EXPECT_EQ(ui.boxes()[1].kind, TBoxKind::Ask);
}
