#pragma once

#include <exception>
#include <new>
#include <string>

namespace vaultry {

// Runs one job of a deflate worker thread. An exception leaving a worker would end the
// program; instead the job fails, with the reason the writer shows when it ends the action.
// False, with `why` set, when the job returned false or threw.
template <class Job> bool runWorkerJob(Job&& job, std::string& why) {
    try {
        if (job())
            return true;
        why = "deflate failed";
    } catch (const std::bad_alloc&) {
        why = "out of memory while compressing";
    } catch (const std::exception& err) {
        why = std::string("compression failed: ") + err.what();
    }
    return false;
}

} // namespace vaultry
