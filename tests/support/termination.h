#pragma once

namespace testing_support {

// TApp::Terminate() ends every event loop and makes any loop started later return at once,
// and it sets the terminating flag that blocking calls obey. A test that ended the run calls
// this before it runs another loop (a modal, a message box, a QEventLoop) in the same process.
// Call it only from the test body, not from inside a running loop.
void undoTermination();

} // namespace testing_support
