#include "app/startup.h"

#include <QDialog>
#include <QTimer>

namespace {
// Stand-ins until the transfer screens exist: they close as soon as they are shown.
std::unique_ptr<QDialog> standInScreen() {
    auto screen = std::make_unique<QDialog>();
    QTimer::singleShot(0, screen.get(), &QDialog::reject);
    return screen;
}
} // namespace

int main(int argc, char** argv) {
    return vaultryMain(argc, argv, {standInScreen, standInScreen});
}
