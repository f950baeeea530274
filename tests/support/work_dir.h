#pragma once

#include "support/ftp_servers.h"

#include <string>

namespace testing_support {

// A fresh temporary folder that is the working directory for the lifetime of the object (the
// program keeps its working files there); the old working directory comes back afterwards.
class WorkDir {
public:
    WorkDir();
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    const std::string& path() const { return m_dir.path(); }
    std::string file(const std::string& name) const { return m_dir.file(name); }

private:
    TempDir m_dir;
    std::string m_previous;
};

} // namespace testing_support
