#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

// What one run of the curl command line did.
struct CurlResult {
    int exitCode = -1;   // curl's own code (0 done, 18 partial file, 28 timed out, ...); -1 killed
    std::string output;  // its standard output
    std::string verbose; // its standard error, with -v: every command and reply
    double seconds = 0;

    // The server's reply lines as curl printed them ("226 Transfer complete.").
    std::vector<std::string> replies() const;
};

// Runs curl with `args` after options that keep it to the test: no ~/.curlrc, no proxy, verbose,
// and the data host taken from the control connection (--ftp-skip-pasv-ip), as the program does.
// A curl still running at `limit` is killed.
CurlResult runCurl(const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));

} // namespace testing_support
