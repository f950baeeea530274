#include "screens/transfer_estimate.h"

#include <cmath>
#include <limits>

namespace vaultry {

namespace {

// Rounds down and keeps the result inside what a long long holds (a huge count against a tiny
// size must not overflow the conversion).
long long floorClamped(double value) {
    if (!std::isfinite(value))
        return 0;
    constexpr double limit = 1e15;
    if (value > limit)
        return static_cast<long long>(limit);
    if (value < -limit)
        return static_cast<long long>(-limit);
    return static_cast<long long>(std::floor(value));
}

} // namespace

TProgressStep progressStep(std::int64_t count, double size, int frameWidth) {
    TProgressStep step;
    const double done = size > 0 ? static_cast<double>(count) / size : 0.0;
    step.percent = floorClamped(done * 100.0);
    step.barWidth = floorClamped(done * frameWidth) - 2;
    step.percentText = std::to_string(step.percent) + "%";
    step.titleText = "Complete: " + step.percentText;
    return step;
}

std::string remainingTimeText(std::int64_t seconds) {
    const std::int64_t minutes = seconds / 60;
    const std::int64_t secs = seconds % 60;
    return std::to_string(minutes) + (secs < 10 ? ":0" : ":") + std::to_string(secs);
}

void TTransferEstimate::reset() {
    m_bytes = 0;
    m_seconds = 0;
}

TProgressStep TTransferEstimate::progress(std::int64_t count, int frameWidth) {
    m_bytes = count;
    return progressStep(count, m_size, frameWidth);
}

std::optional<TEstimateTexts> TTransferEstimate::tick(TEstimateStyle style) {
    if (m_bytes == 0)
        return std::nullopt;
    ++m_seconds;
    const std::int64_t rate = m_bytes / m_seconds;
    if (rate == 0)
        return std::nullopt;
    // More bytes than expected (a listed size rounded down, a file that grew) would give a
    // negative time such as "0:0-5": show 0:00 instead.
    const double left =
        std::ceil((m_size - static_cast<double>(m_bytes)) / static_cast<double>(rate));
    const std::int64_t remaining = left > 0 ? floorClamped(left) : 0;
    const std::string speed = std::to_string(rate / 1000) + " KB/sec";

    TEstimateTexts texts;
    texts.elapsed = std::to_string(m_seconds) + " Seconds";
    if (style == TEstimateStyle::Backup) {
        texts.eta = remainingTimeText(remaining);
        texts.speed = speed;
    } else {
        texts.eta = remainingTimeText(remaining) + "  -  " + speed;
    }
    return texts;
}

} // namespace vaultry
