// Times a column-header click on the remote list filled with N backups, for each sorting
// column and both directions; prints "rows column wall-ms cpu-ms" per click and the slowest.
// The CPU time is the figure to read on a loaded machine: wall time there includes the waits
// for a core.
//   sort_bench [rows=20000]
#include "screens/dir_list.h"

#include <QApplication>
#include <QTreeWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <time.h>

namespace {

double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
    std::unique_ptr<QTreeWidget> list(dir_list::create(nullptr, QStringLiteral("Files on Server")));
    list->resize(516, 400);
    list->show();

    std::mt19937 rng(16);
    auto r = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
    std::vector<TUlvoFileInfo> records;
    records.reserve(static_cast<std::size_t>(rows));
    char date[32];
    for (int i = 0; i < rows; ++i) {
        const unsigned kb = r(5000000);
        std::snprintf(date, sizeof date, "%02u/%02u/%04u %02u:%02u %s", 1 + r(12), 1 + r(28),
                      2000 + r(27), 1 + r(12), r(60), r(2) ? "am" : "pm");
        records.push_back({"backup-" + std::to_string(rng()) + ".ulb", std::to_string(kb * 1024ULL),
                           std::to_string(kb), date});
    }
    dir_list::addRows(list.get(), records);
    list->setCurrentItem(list->topLevelItem(rows / 2));
    QApplication::processEvents();

    double slowest = 0, slowestCpu = 0;
    for (int click = 0; click < 6; ++click) {
        const int column = click % 3;
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = cpuMs();
        dir_list::sortByColumn(list.get(), column);
        QApplication::processEvents(); // the repaint belongs to the click
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        const double cpu = cpuMs() - cpuStart;
        slowest = ms > slowest ? ms : slowest;
        slowestCpu = cpu > slowestCpu ? cpu : slowestCpu;
        std::printf("%d %d %.1f %.1f\n", rows, column, ms, cpu);
    }
    std::printf("slowest %.1f ms wall %.1f ms cpu\n", slowest, slowestCpu);
    return 0;
}
