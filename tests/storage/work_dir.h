#pragma once

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

// A fresh temporary directory that is the working directory for the lifetime of the object
// (the storage code keeps its working files there); the old one comes back afterwards.
class WorkDir {
public:
    WorkDir() {
        char buf[4096];
        if (::getcwd(buf, sizeof buf))
            m_previous = buf;
        EXPECT_TRUE(m_dir.isValid());
        EXPECT_EQ(::chdir(path().c_str()), 0);
    }
    ~WorkDir() {
        if (!m_previous.empty()) {
            EXPECT_EQ(::chdir(m_previous.c_str()), 0);
        }
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    std::string path() const { return m_dir.path().toStdString(); }
    std::string file(const std::string& name) const { return path() + "/" + name; }

private:
    QTemporaryDir m_dir;
    std::string m_previous;
};
