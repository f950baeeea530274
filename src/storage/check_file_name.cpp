#include "storage/check_file_name.h"

#include "app/app_state.h"
#include "storage/ulvoutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool CheckFileName(const std::string& name) {
    const std::string trimmed = vaultry::trimText(name);
    if (trimmed.find(' ') != std::string::npos) {
        App().WarningBox("Filename cannot contain spaces.");
        return false;
    }
    // Refused before the disk is touched: "../x" would otherwise create, and then delete, a
    // file outside the scratch folder.
    if (!isPlainFileName(trimmed))
        return false;

    const std::string folder = "_filecheck";
    // A folder of that name that was there before is not ours to remove.
    const bool made = ::mkdir(folder.c_str(), 0777) == 0;
    const std::string path = folder + "/" + name;
    // O_EXCL: a file left there earlier is never truncated or removed by the check.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno != EEXIST)
            return false;
    } else {
        ::close(fd);
        ::unlink(path.c_str());
    }
    if (made)
        ::rmdir(folder.c_str());
    return true;
}
