// The raw printer's modes, driven with plain blocking sockets as a sender would use them.
#include "Bench/RawTestPrinter.hpp"
#include "HangBound.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace varnel::testing {
namespace {

using Mode = RawTestPrinter::Mode;
using namespace std::chrono_literals;

// A connected TCP socket to 127.0.0.1, or the errno of the failed connect.
class Sender {
public:
    explicit Sender(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            error_ = errno;
    }
    ~Sender() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    int connectError() const { return error_; }

    // Sends everything; the errno that stopped it, or 0.
    int sendAll(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const auto n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n < 0)
                return errno;
            sent += static_cast<std::size_t>(n);
        }
        return 0;
    }
    // Sends without blocking until the peer's window and our buffer are full; what went out.
    std::size_t sendUntilBlocked(const std::string& chunk) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        std::size_t total = 0;
        for (;;) {
            const auto n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n < 0)
                break;
            total += static_cast<std::size_t>(n);
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        return total;
    }
    void close() {
        finish();
        ::close(fd_);
        fd_ = -1;
    }
    // Says that the job is all sent, and leaves the socket open for the printer's end.
    void finish() { ::shutdown(fd_, SHUT_WR); }
    // Whether the printer ended the connection within `limit`.
    bool endSeenWithin(std::chrono::milliseconds limit) {
        pollfd polled{fd_, POLLIN, 0};
        if (::poll(&polled, 1, static_cast<int>(limit.count())) <= 0)
            return false;
        char byte = 0;
        return ::recv(fd_, &byte, 1, 0) <= 0;
    }

private:
    int fd_;
    int error_ = 0;
};

bool allEnded(const RawTestPrinter::Snapshot& s, std::size_t count) {
    if (s.connections.size() < count)
        return false;
    for (const auto& connection : s.connections) {
        if (connection.open)
            return false;
    }
    return true;
}

TEST(RawTestPrinterTest, KeepsTheBytesOfEachConnectionAndTellsProbesApart) {
    RawTestPrinter printer;
    EXPECT_EQ(printer.key(), "net:127.0.0.1:" + std::to_string(printer.port()));
    {
        Sender probe(printer.port());
        ASSERT_EQ(probe.connectError(), 0);
        probe.close();
    }
    ASSERT_TRUE(printer.waitFor([](const auto& s) { return allEnded(s, 1); }, hangBound));
    for (const std::string label : {"^XA^FDone^XZ", "^XA^FDtwo^XZ"}) {
        Sender job(printer.port());
        ASSERT_EQ(job.sendAll(label), 0);
        job.close();
    }
    ASSERT_TRUE(printer.waitFor([](const auto& s) { return allEnded(s, 3); }, hangBound));
    const auto snapshot = printer.snapshot();
    EXPECT_EQ(snapshot.probes(), 1u);
    const auto jobs = snapshot.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].bytes, "^XA^FDone^XZ");
    EXPECT_EQ(jobs[1].bytes, "^XA^FDtwo^XZ");
    EXPECT_TRUE(jobs[0].endedCleanly);
    EXPECT_FALSE(jobs[0].isProbe());
    EXPECT_EQ(snapshot.bytesReceived(), 24u);
}

TEST(RawTestPrinterTest, StampsEachConnectionWhenAcceptedAndWhenItEnded) {
    RawTestPrinter printer;
    const auto before = RawTestPrinter::Clock::now();
    Sender job(printer.port());
    ASSERT_EQ(job.sendAll("^XA^FDstamped^XZ"), 0);
    ASSERT_TRUE(printer.waitFor([](const auto& s) { return s.connections.size() == 1; }, hangBound));
    EXPECT_FALSE(printer.snapshot().connections[0].closedAt.has_value()) << "an open connection has no end";
    const auto closing = RawTestPrinter::Clock::now();
    job.close();
    ASSERT_TRUE(printer.waitFor([](const auto& s) { return allEnded(s, 1); }, hangBound));
    const auto after = RawTestPrinter::Clock::now();
    const auto connection = printer.snapshot().connections[0];
    ASSERT_TRUE(connection.closedAt.has_value());
    EXPECT_GE(connection.acceptedAt, before);
    EXPECT_LE(connection.acceptedAt, closing);
    // The end is the sender's close, not the accept or the last read before it.
    EXPECT_GE(*connection.closedAt, closing);
    EXPECT_LE(*connection.closedAt, after);
}

// A sender that has seen the printer end the connection finds the end recorded, with no wait: tests
// count on it. While the test holds the record, a printer that records first cannot end it.
TEST(RawTestPrinterTest, RecordsAConnectionsEndBeforeTheSenderSeesIt) {
    RawTestPrinter printer;
    Sender job(printer.port());
    ASSERT_EQ(job.sendAll("^XA^FDend^XZ"), 0);
    ASSERT_TRUE(printer.waitFor([](const auto& s) { return s.bytesReceived() == 12; }, hangBound));
    bool seenWhileHeld = true;
    printer.waitFor(
        [&](const RawTestPrinter::Snapshot&) {
            job.finish();
            seenWhileHeld = job.endSeenWithin(200ms);
            return true;
        },
        hangBound);
    EXPECT_FALSE(seenWhileHeld) << "the printer ended the connection before it recorded the end";
    ASSERT_TRUE(job.endSeenWithin(hangBound));
    EXPECT_FALSE(printer.snapshot().connections.at(0).open);
}

TEST(RawTestPrinterTest, ARefusingPrinterComesBackOnItsPort) {
    RawTestPrinter printer(Mode::refuse);
    const auto port = printer.port();
    EXPECT_EQ(Sender(port).connectError(), ECONNREFUSED);
    printer.setMode(Mode::accept);
    EXPECT_EQ(printer.port(), port);
    {
        Sender job(port);
        ASSERT_EQ(job.connectError(), 0);
        ASSERT_EQ(job.sendAll("label"), 0);
        job.close();
    }
    ASSERT_TRUE(printer.waitFor([](const auto& s) { return allEnded(s, 1); }, hangBound));
    printer.setMode(Mode::refuse);
    EXPECT_EQ(Sender(port).connectError(), ECONNREFUSED);
    EXPECT_EQ(printer.snapshot().jobs().size(), 1u);
}

TEST(RawTestPrinterTest, AStallingPrinterHoldsUpItsSenderUntilResumed) {
    RawTestPrinter printer(Mode::stall, 1000);
    Sender job(printer.port());
    const std::string chunk(64 * 1024, 'Z');
    const auto sent = job.sendUntilBlocked(chunk);
    ASSERT_TRUE(printer.waitFor([](const auto& s) { return !s.connections.empty() && s.connections[0].stalled; }, hangBound));
    // The window is the printer's small buffer plus the sender's own: a few megabytes at most.
    EXPECT_GT(sent, 1000u);
    EXPECT_LT(sent, 16u * 1024 * 1024);
    EXPECT_EQ(printer.snapshot().connections[0].bytes.size(), 1000u);

    printer.resume();
    ASSERT_EQ(job.sendAll("END"), 0);
    job.close();
    ASSERT_TRUE(printer.waitFor([](const auto& s) { return allEnded(s, 1); }, hangBound));
    const auto connection = printer.snapshot().connections[0];
    EXPECT_EQ(connection.bytes.size(), sent + 3);
    EXPECT_TRUE(connection.bytes.ends_with("ZEND"));
    EXPECT_TRUE(connection.endedCleanly);
    EXPECT_FALSE(connection.stalled);
}

TEST(RawTestPrinterTest, ADroppingPrinterResetsTheConnectionMidJob) {
    RawTestPrinter printer(Mode::drop, 1000);
    Sender job(printer.port());
    // More than fits in both buffers, so the sender is still writing when the reset comes.
    const auto error = job.sendAll(std::string(32 * 1024 * 1024, 'D'));
    EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << "errno " << error;
    ASSERT_TRUE(printer.waitFor([](const auto& s) { return allEnded(s, 1); }, hangBound));
    const auto connection = printer.snapshot().connections[0];
    EXPECT_EQ(connection.bytes.size(), 1000u);
    EXPECT_TRUE(connection.dropped);
    EXPECT_FALSE(connection.endedCleanly);
    EXPECT_FALSE(connection.isProbe());
    // A mode applies to connections accepted after it.
    printer.setMode(Mode::accept);
    {
        Sender next(printer.port());
        ASSERT_EQ(next.sendAll(std::string(5000, 'A')), 0);
        next.close();
    }
    ASSERT_TRUE(printer.waitFor([](const auto& s) { return allEnded(s, 2); }, hangBound));
    EXPECT_EQ(printer.snapshot().connections[1].bytes.size(), 5000u);
}

} // namespace
} // namespace varnel::testing
