#include "support/work_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace testing_support {

WorkDir::WorkDir() {
    char buf[4096];
    if (::getcwd(buf, sizeof buf))
        m_previous = buf;
    EXPECT_EQ(::chdir(m_dir.path().c_str()), 0);
}

WorkDir::~WorkDir() {
    // Leave the folder before TempDir removes it.
    if (!m_previous.empty()) {
        EXPECT_EQ(::chdir(m_previous.c_str()), 0);
    }
}

} // namespace testing_support
