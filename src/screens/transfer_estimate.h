#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The arithmetic behind the progress bar, the task-bar percentage and the one-second rate and
// time estimate of a transfer. Free of Qt so the rules can be checked as plain tables.
namespace vaultry {

struct TProgressStep {
    long long percent = 0;   // count / size x 100, rounded down
    long long barWidth = 0;  // count / size x frame width, rounded down, minus the 2-pixel frame
    std::string percentText; // "N%"
    std::string titleText;   // "Complete: N%"
};

// One progress event of count bytes out of size, drawn in a frame frameWidth pixels wide.
// A size of 0 or less counts as nothing done yet rather than dividing by zero.
TProgressStep progressStep(std::int64_t count, double size, int frameWidth);

enum class TEstimateStyle {
    Backup, // rate in its own label
    Restore // rate appended to the remaining time
};

struct TEstimateTexts {
    std::string eta;     // remaining time "m:ss" (restore: followed by the rate)
    std::string speed;   // "N KB/sec"; empty on the restore screen
    std::string elapsed; // "N Seconds"
};

// "m:ss": minutes unpadded and unbounded, seconds two digits.
std::string remainingTimeText(std::int64_t seconds);

// Counters of one transfer. Byte counts are 64-bit so transfers past 2 GiB keep their figures.
class TTransferEstimate {
public:
    // The counters go back to zero; the expected size stays.
    void reset();
    void setSize(double size) { m_size = size; }

    // A progress event: remembers count as the bytes moved so far.
    TProgressStep progress(std::int64_t count, int frameWidth);

    // One tick of the one-second timer. Nothing happens before the first byte; a tick whose
    // average rate is still 0 bytes/second counts the second but changes no text (nullopt).
    std::optional<TEstimateTexts> tick(TEstimateStyle style);

    double size() const { return m_size; }
    std::int64_t bytes() const { return m_bytes; }
    std::int64_t seconds() const { return m_seconds; }

private:
    double m_size = 0;
    std::int64_t m_bytes = 0;
    std::int64_t m_seconds = 0;
};

} // namespace vaultry
