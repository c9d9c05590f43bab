// A library that holds the dynamic loader's lock while a test wants it held: its constructor runs
// under that lock and, when ZOZTEST_LOADER_HOLD names two pipe ends ("<entered> <release>"),
// writes a byte to the first and waits for one on the second.
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

__attribute__((constructor)) void holdTheLoader()
{
    const char* ends = std::getenv("ZOZTEST_LOADER_HOLD");
    int entered = -1;
    int release = -1;
    if (ends == nullptr || std::sscanf(ends, "%d %d", &entered, &release) != 2)
        return;
    char byte = 1;
    if (::write(entered, &byte, 1) == 1)
        (void)::read(release, &byte, 1);
}

} // namespace
