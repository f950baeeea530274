#include "support/termination.h"

#include "base/termination.h"

#include <QCoreApplication>
#include <QTimer>

namespace testing_support {

void undoTermination() {
    vaultry::setApplicationTerminating(false);
    // Starting the application's loop clears the "quit now" state that exit() left behind.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

} // namespace testing_support
