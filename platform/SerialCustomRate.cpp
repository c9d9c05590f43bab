#include "platform/SerialCustomRate.h"

// The kernel's own terminal structures; this file must not include <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace platform::serialdetail {

int setCustomRate(int fd, unsigned rate) noexcept
{
    termios2 settings{};
    if (::ioctl(fd, TCGETS2, &settings) != 0)
        return errno;
    settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = rate;
    settings.c_ospeed = rate;
    if (::ioctl(fd, TCSETS2, &settings) != 0)
        return errno;
    return 0;
}

} // namespace platform::serialdetail
