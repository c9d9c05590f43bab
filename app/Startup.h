#pragma once

#include <string>

namespace app {

// Flush-to-zero and denormals-are-zero for the SSE unit: the DSP chain runs long recursive
// filters whose tails would otherwise decay into denormal numbers that cost a hundred times the
// cycles of a normal multiply. Call it on every thread that processes samples; main does it first.
void initProcessor() noexcept;

// The banner's two lines: "This is Zozuzori <version>/build <id>.\n" and the sound-card library's
// version text followed by an empty line.
std::string bannerText(const char* soundLibraryVersion);

} // namespace app
