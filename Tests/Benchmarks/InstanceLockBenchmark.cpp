// What the instance lock's confirmation costs a job: the CPU time of one InstanceLock::confirm(),
// the step every job takes just before its first byte leaves, against the floor of the one stat()
// it is made of, with the lock kept (its watch running beside) as the programs keep it. Prints
// the figures; not a test.
#include "ProcessStatistics.hpp"
#include "TemporaryDirectory.hpp"
#include "VarnelKit/Agent/InstanceLock.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iomanip>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Cost {
    double cpuMicroseconds = 0;
    double wallMicroseconds = 0;
};

// CPU and wall time of one call, over `count` calls in a row.
Cost perCall(std::size_t count, const std::function<bool()>& call) {
    const varnel::testing::ProcessStatistics self(::getpid());
    const double cpuBefore = self.cpuSeconds();
    const auto wallBefore = Clock::now();
    std::size_t held = 0;
    for (std::size_t i = 0; i < count; ++i)
        held += call() ? 1 : 0;
    const std::chrono::duration<double, std::micro> wall = Clock::now() - wallBefore;
    if (held != count)
        std::cerr << count - held << " of " << count << " calls said no\n";
    return {(self.cpuSeconds() - cpuBefore) * 1e6 / double(count), wall.count() / double(count)};
}

void print(const std::string& what, const Cost& cost) {
    std::cout << std::left << std::setw(44) << what << std::right << std::fixed << std::setprecision(3)
              << std::setw(9) << cost.cpuMicroseconds << " us CPU, " << std::setw(9) << cost.wallMicroseconds
              << " us wall\n";
}

int usage() {
    std::cerr << "usage: InstanceLockBenchmark [--confirmations N]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t count = 200000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--confirmations") == 0 && i + 1 < argc)
            count = std::strtoull(argv[++i], nullptr, 10);
        else
            return usage();
    }
    if (count == 0)
        return usage();
    const varnel::TemporaryDirectory folder;
    ::setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    varnel::InstanceLock lock(varnel::InstanceLock::defaultFile());
    const auto took = Clock::now();
    if (!lock.acquire(std::chrono::milliseconds(0))) {
        std::cerr << "the lock is held elsewhere\n";
        return 1;
    }
    const std::chrono::duration<double, std::micro> acquiring = Clock::now() - took;
    bool lost = false;
    lock.keep({{}, [&lost](const std::string&) { lost = true; }, {}});

    const std::string path = lock.file().string();
    std::cout << count << " calls each, the lock kept as the programs keep it\n";
    std::cout << "taking the lock and its guard at a start: " << std::fixed << std::setprecision(1)
              << acquiring.count() << " us wall\n";
    print("stat() of the lock's path (the floor)", perCall(count, [&path] {
              struct stat named {};
              return ::stat(path.c_str(), &named) == 0;
          }));
    print("InstanceLock::confirm() (once per job)", perCall(count, [&lock] { return lock.confirm(); }));
    lock.release();
    return lost ? 1 : 0;
}
