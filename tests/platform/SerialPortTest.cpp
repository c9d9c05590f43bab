/*
 * Drives a serial port object through name mapping, terminal set-up, timed reads and error
 * reports, with a pseudo-terminal or an ordinary file in place of a device. Bytes written to the
 * master side of the pseudo-terminal come out of the port's read. The two tests of settings take a
 * snapshot of the slave side before the port opens it, since that is what later states are
 * compared with. The order of calls is open, configure, read, and close puts the earlier settings
 * back.
 */
#include "platform/SerialPort.h"

#include "tests/support/PseudoTerminal.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <termios.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

using platform::SerialPort;
using zoztest::PseudoTerminal;

namespace {

// A terminal may hand over a text in pieces, so reads are joined until `wanted` bytes are there. A
// timeout only uses up one of the 100 rounds; end of file or a failure stops early with what has
// come so far.
std::string readAll(SerialPort& port, std::size_t wanted)
{
    std::string text;
    char buffer[64];
    for (int i = 0; i < 100 && text.size() < wanted; ++i) {
        const auto r = port.read(buffer, sizeof buffer, 100);
        if (r.status == SerialPort::ReadStatus::Data)
            text.append(buffer, r.bytes);
        else if (r.status != SerialPort::ReadStatus::Timeout)
            break;
    }
    return text;
}

} // namespace

TEST(SerialPortTest, PortNamesMapToTheSerialDevicesAndOtherNamesStayPaths)
{
    // Port names count from 1 and devices from 0, so "COM5:" becomes ttyS4, and the colon may be
    // left out. A name that does not fit the pattern exactly comes back unchanged.
    const struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"COM5:", "/dev/ttyS4"},
        {"COM15", "/dev/ttyS14"},
        {"COM0:", "COM0:"}, // there is no port 0
        {"COM", "COM"},
        {"COMX:", "COMX:"},
        {"COM3x", "COM3x"},
        {"COM99999", "COM99999"}, // more digits than any port: a name, not a number that overflows
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"com2", "com2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SerialPort::devicePath(c.name), c.path) << c.name;
}

TEST(SerialPortTest, TerminalReadsRawAtTheConfiguredRateAndGetsItsOwnSettingsBackOnClose)
{
    PseudoTerminal pty;
    const termios before = pty.slaveSettings();
    // If line buffering were off from the start, finding ICANON off later would prove nothing.
    ASSERT_TRUE(before.c_lflag & ICANON) << "a fresh terminal starts line-buffered";

    SerialPort port;
    ASSERT_EQ(port.open(pty.slavePath()), 0);
    ASSERT_TRUE(port.isTerminal());
    ASSERT_EQ(port.configure(4800), 0);

    const termios during = pty.slaveSettings();
    // ICANON would hold input back until a line end, ECHO would send received bytes back, and ISIG
    // would turn bytes such as 0x03 into signals.
    EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
    // ICRNL would turn a carriage return into a line feed, and IXON would swallow 0x11 and 0x13 as
    // flow control.
    EXPECT_FALSE(during.c_iflag & (ICRNL | IXON));
    // CSIZE is a mask over several bits, so the whole field is compared.
    EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(during.c_cflag & (PARENB | CSTOPB));
    EXPECT_EQ(::cfgetospeed(&during), static_cast<speed_t>(B4800));

    // Raw: a sentence without its line end arrives at once, carriage return unchanged.
    ASSERT_TRUE(pty.write("$GPRMC,1\r"));
    EXPECT_EQ(readAll(port, 9), "$GPRMC,1\r");

    port.close();
    const termios after = pty.slaveSettings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
}

TEST(SerialPortTest, RawModeWithoutRateKeepsTheTerminalsRateAndFraming)
{
    PseudoTerminal pty;
    const termios before = pty.slaveSettings();
    SerialPort port;
    ASSERT_EQ(port.open(pty.slavePath()), 0);
    ASSERT_EQ(port.configure(0), 0);
    const termios during = pty.slaveSettings();
    EXPECT_FALSE(during.c_lflag & (ICANON | ECHO));
    // Compared with the earlier values, not with fixed ones, so the test holds whatever framing
    // the system gives a new terminal.
    EXPECT_EQ(during.c_cflag & (CSIZE | PARENB | CSTOPB), before.c_cflag & (CSIZE | PARENB | CSTOPB));
    EXPECT_EQ(::cfgetospeed(&during), ::cfgetospeed(&before));
}

TEST(SerialPortTest, ReadsTimeOutWhenQuietAndReportTheEndWhenTheOtherSideGoes)
{
    PseudoTerminal pty;
    SerialPort port;
    ASSERT_EQ(port.open(pty.slavePath()), 0);
    ASSERT_EQ(port.configure(9600), 0);
    char buffer[64];
    EXPECT_EQ(port.read(buffer, sizeof buffer, 20).status, SerialPort::ReadStatus::Timeout);

    pty.closeMaster();
    const auto r = port.read(buffer, sizeof buffer, 1000);
    // A hang-up can show as a read of zero bytes or as an error such as EIO, so either counts as
    // the end.
    EXPECT_TRUE(r.status == SerialPort::ReadStatus::EndOfFile || r.status == SerialPort::ReadStatus::Failed);
}

TEST(SerialPortTest, FilesAreReadAsTheyAreAndEndWithEndOfFile)
{
    zoztest::TemporaryFolder folder;
    const std::string path = folder / "nmea.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes the text before
    // the port opens the file.
    std::ofstream(path) << "$GPZDA,120000";

    SerialPort port;
    ASSERT_EQ(port.open(path), 0);
    EXPECT_FALSE(port.isTerminal());
    // The refusal leaves the port open: the reads below still work.
    EXPECT_EQ(port.configure(9600), ENOTTY);
    char buffer[64];
    const auto first = port.read(buffer, sizeof buffer, 100);
    ASSERT_EQ(first.status, SerialPort::ReadStatus::Data);
    // The buffer gets no terminating null, so the length must come from the result.
    EXPECT_EQ(std::string(buffer, first.bytes), "$GPZDA,120000");
    EXPECT_EQ(port.read(buffer, sizeof buffer, 100).status, SerialPort::ReadStatus::EndOfFile);
}

TEST(SerialPortTest, AMissingDeviceReportsItsErrorAndLeavesThePortClosed)
{
    SerialPort port;
    const int error = port.open("/nonexistent/gps");
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(port.isOpen());
    EXPECT_FALSE(SerialPort::errorText(error).empty());
}
