// A program started with standard descriptors closed: the helper puts /dev/null on exactly the
// closed ones, so the next file the program opens never takes a standard descriptor's number.
// Each case runs in a child process, which closes descriptors as its parent would have.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "NetUtils/StandardDescriptors.h"

namespace {

// What one standard descriptor is after the helper ran.
enum Holds : char { kClosed = 'c', kNull = 'n', kKept = 'k', kOther = 'o' };

struct Report {
    char holds[3];  // by descriptor 0, 1, 2
    char helperOk;  // '1' when the helper succeeded
    char nextFile;  // '1' when the next opened file got a descriptor above 2
};

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Runs in the child between fork and _exit: async-signal-safe calls only, apart from the
// helper itself (the child has one thread).
Report RunInChild(const std::vector<int>& closed, const struct stat& kept) {
    for (int fd : closed) ::close(fd);
    Report report{};
    report.helperOk = OpenNullOnClosedStandardDescriptors().ok ? '1' : '0';
    struct stat null {};
    ::stat("/dev/null", &null);
    for (int fd = 0; fd < 3; ++fd) {
        struct stat now {};
        if (::fstat(fd, &now) != 0)
            report.holds[fd] = kClosed;
        else if (SameFile(now, null))
            report.holds[fd] = kNull;
        else if (SameFile(now, kept))
            report.holds[fd] = kKept;
        else
            report.holds[fd] = kOther;
    }
    const int next = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    report.nextFile = next > 2 ? '1' : '0';
    return report;
}

// Forks a child whose standard descriptors are all one pipe, closes `closed` there and
// returns what it found.
Report RunWithClosed(const std::vector<int>& closed) {
    int standard[2];
    int results[2];
    if (::pipe(standard) != 0 || ::pipe2(results, O_CLOEXEC) != 0) return Report{};
    struct stat kept {};
    ::fstat(standard[1], &kept);
    const pid_t child = ::fork();
    if (child == 0) {
        for (int fd = 0; fd < 3; ++fd) ::dup2(standard[1], fd);
        const Report report = RunInChild(closed, kept);
        const ssize_t written = ::write(results[1], &report, sizeof report);
        ::_exit(written == ssize_t(sizeof report) ? 0 : 1);
    }
    ::close(standard[0]);
    ::close(standard[1]);
    ::close(results[1]);
    Report report{};
    const ssize_t got = ::read(results[0], &report, sizeof report);
    ::close(results[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != ssize_t(sizeof report)) return Report{};
    return report;
}

std::string Holding(const Report& report) {
    return std::string(report.holds, 3);
}

}  // namespace

TEST(StandardDescriptors, NullGoesOnExactlyTheClosedOnes) {
    const struct {
        std::vector<int> closed;
        const char* holds;  // descriptors 0, 1, 2 afterwards
    } cases[] = {
        {{}, "kkk"},     {{0}, "nkk"},    {{1}, "knk"},       {{2}, "kkn"},
        {{1, 2}, "knn"}, {{0, 2}, "nkn"}, {{0, 1, 2}, "nnn"},
    };
    for (const auto& c : cases) {
        const Report report = RunWithClosed(c.closed);
        SCOPED_TRACE(::testing::PrintToString(c.closed));
        EXPECT_EQ(report.helperOk, '1');
        EXPECT_EQ(Holding(report), c.holds);
        EXPECT_EQ(report.nextFile, '1') << "a file opened afterwards took a standard descriptor";
    }
}
