#include "resume/curl_run.h"

#include "support/ftp_servers.h"

#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

std::vector<std::string> CurlResult::replies() const {
    std::vector<std::string> lines;
    std::istringstream in(verbose);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("< ", 0) == 0)
            lines.push_back(line.substr(2));
    }
    return lines;
}

CurlResult runCurl(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    TempDir dir;
    const std::string out = dir.file("out"), err = dir.file("err");
    std::vector<std::string> all{"/usr/bin/curl",     "-q", "-sS", "-v", "--noproxy", "*",
                                 "--ftp-skip-pasv-ip"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(all.size() + 1);
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    CurlResult result;
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0)
        return result;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - started > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = readFile(out);
    result.verbose = readFile(err);
    return result;
}

} // namespace testing_support
