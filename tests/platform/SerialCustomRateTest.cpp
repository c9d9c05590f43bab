// Checks the rates without a standard constant through the kernel's own view of the terminal,
// which only the kernel's structures show; like the code under test, this file does not include
// <termios.h>.
#include "platform/SerialCustomRate.h"
#include "platform/SerialPort.h"

#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace {

struct KernelRate {
    bool custom;
    unsigned input;
    unsigned output;
};

KernelRate rateOf(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    termios2 t{};
    if (fd >= 0) {
        ::ioctl(fd, TCGETS2, &t);
        ::close(fd);
    }
    return {(t.c_cflag & CBAUD) == BOTHER, t.c_ispeed, t.c_ospeed};
}

} // namespace

TEST(SerialCustomRateTest, RatesWithoutAStandardConstantReachTheKernelAndAreUndoneOnClose)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const KernelRate before = rateOf(slave);

    for (int rate : {14400, 56000, 128000, 256000}) {
        platform::SerialPort port;
        ASSERT_EQ(port.open(slave), 0);
        ASSERT_EQ(port.configure(rate), 0) << rate;
        const KernelRate during = rateOf(slave);
        EXPECT_TRUE(during.custom) << rate;
        EXPECT_EQ(during.input, static_cast<unsigned>(rate));
        EXPECT_EQ(during.output, static_cast<unsigned>(rate));
        port.close();
        const KernelRate after = rateOf(slave);
        EXPECT_EQ(after.custom, before.custom) << rate;
        EXPECT_EQ(after.output, before.output) << rate;
    }
    ::close(master);
}
