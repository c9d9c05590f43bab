// Build-time tool: draws the images of the web interface into a folder.
//   WebImages <folder>
// The classic pages' skin (boxes, switches, buttons, sliders, menu heads, section backgrounds), the
// logo of the classic pages' empty frame, the 16 x 16 icon and the 1 x 1 spacer. Every image is
// drawn from a few colours here, so the output is the same on every build.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Eight-bit channels in the order the PNG rows store them. The alpha is kept apart from the
// colours, not multiplied into them, and icon() drops it.
struct Rgba {
    std::uint8_t r, g, b, a;
};

// Each cast keeps the low eight bits of the shifted value, so 0x22364A gives 0x22, 0x36 and 0x4A.
// Without a second argument the colour is opaque.
constexpr Rgba rgb(std::uint32_t hex, std::uint8_t alpha = 255)
{
    return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8), static_cast<std::uint8_t>(hex),
        alpha};
}

// Linear blend of all four channels, alpha included: t = 0 gives a, t = 1 gives b. Callers keep t
// within 0 to 1, since a result outside 0 to 255 would not fit the byte.
Rgba mix(Rgba a, Rgba b, double t)
{
    const auto m = [t](std::uint8_t x, std::uint8_t y) {
        // The subtraction is done in double so that a falling channel works too: from 200 to 100
        // at 0.25 gives 175.
        return static_cast<std::uint8_t>(std::lround(x + (static_cast<double>(y) - x) * t));
    };
    return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b), m(a.a, b.a)};
}

// The CRC-32 that PNG chunks carry, one table step per byte. As the value is inverted on entry and
// exit, an earlier result passed as crc continues the sum over further data.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0)
{
    // Built once, on the first call: entry i is the remainder of byte i after eight shifts in the
    // bit-reversed form.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Most significant byte first, as PNG lengths, sizes and checksums and the zlib trailer need it;
// the icon has its own little-endian writer.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Appends length, type, data and checksum. The length counts the data alone, while the checksum
// covers type and data, which is why both are joined in body first. type must have at least four
// characters.
void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data)
{
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, crc32(body.data(), body.size()));
}

// An RGBA PNG whose image data is one zlib stream of stored (uncompressed) blocks: the images are
// small, and the store of the program carries them as they are.
std::vector<std::uint8_t> png(int w, int h, const std::function<Rgba(int, int)>& pixel)
{
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < h; ++y) {
        // Every row starts with its filter type; 0 means the bytes are stored unfiltered. A row
        // therefore takes 1 + 4 * w bytes.
        raw.push_back(0);
        for (int x = 0; x < w; ++x) {
            const Rgba p = pixel(x, y);
            raw.insert(raw.end(), {p.r, p.g, p.b, p.a});
        }
    }
    std::vector<std::uint8_t> z{0x78, 0x01};
    // Adler-32 over the uncompressed bytes: a starts at 1, b sums the running values of a, and
    // both stay below the prime 65521.
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (const std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block holds at most 65535 bytes, so the 300 x 100 logo with its 120100 raw bytes
    // takes two blocks, of 65535 and 54565. The test for at == 0 gives even empty data its one
    // final block.
    for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        const bool last = at + n >= raw.size();
        z.push_back(last ? 1 : 0);
        // The block length, low byte first, followed by its ones' complement, which decoders
        // compare with it.
        z.push_back(static_cast<std::uint8_t>(n));
        z.push_back(static_cast<std::uint8_t>(n >> 8));
        z.push_back(static_cast<std::uint8_t>(~n));
        z.push_back(static_cast<std::uint8_t>(~n >> 8));
        z.insert(
            z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
        if (last)
            break;
    }
    put32(z, (b << 16) | a);

    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    put32(header, static_cast<std::uint32_t>(w));
    put32(header, static_cast<std::uint32_t>(h));
    // Eight bits per channel, colour type 6 (RGBA), then the standard compression and filter
    // methods and no interlacing.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", {});
    return out;
}

// A file that could not be opened makes the write fail as well, so the one test reports both
// cases. The folder must exist already: opening a file does not create it.
bool write(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        std::fprintf(stderr, "WebImages: cannot write %s\n", path.c_str());
    return static_cast<bool>(file);
}

std::function<Rgba(int, int)> solid(Rgba c)
{
    return [c](int, int) { return c; };
}

// Row 0 is exactly top and row h - 1 exactly bottom; a height of 1 gives top instead of dividing
// by zero.
std::function<Rgba(int, int)> vertical(Rgba top, Rgba bottom, int h)
{
    return [=](int, int y) { return mix(top, bottom, h > 1 ? static_cast<double>(y) / (h - 1) : 0.0); };
}

// A rounded bar 40 pixels high: the left cap, the middle and the right part of a switch or button.
// The right part of a switch carries its knob.
std::function<Rgba(int, int)> barPart(Rgba face, Rgba edge, char part, int w, bool knob)
{
    // Captures by value, because the returned function is called after barPart() has ended. Later
    // steps overwrite earlier ones: face, edge rows, cap column, then knob.
    return [=](int x, int y) -> Rgba {
        const int top = 6;
        const int bottom = 33;
        // Only rows 6 to 33 are drawn; the rest of the 40 stays transparent.
        if (y < top || y > bottom)
            return rgb(0, 0);
        // Darkens the face downwards, from full brightness at row 6 to 75 percent at row 33.
        const double shade = 1.0 - 0.25 * (y - top) / static_cast<double>(bottom - top);
        Rgba c = mix(rgb(0x000000), face, shade);
        if (y == top || y == bottom)
            c = edge;
        // The outer column loses its two top and two bottom pixels, which rounds the corners. A
        // middle part has no such column, so it can be repeated between the caps.
        if (part == 'L' && x == 0)
            c = (y <= top + 1 || y >= bottom - 1) ? rgb(0, 0) : edge;
        if (part == 'R') {
            if (x == w - 1)
                c = (y <= top + 1 || y >= bottom - 1) ? rgb(0, 0) : edge;
            if (knob) {
                // The knob's centre lies 14 pixels from the right border, at x = 17 for a width of
                // 31, and at y = 19.5. With a radius of 10.5 it covers rows 10 to 29 and leaves
                // the edge untouched.
                const double cx = w - 14.0;
                const double cy = (top + bottom) / 2.0;
                const double d = std::hypot(x - cx, y - cy);
                if (d < 10.5)
                    c = mix(rgb(0xF4F6F8), rgb(0xB8C2CC), d / 10.5);
            }
        }
        return c;
    };
}

// A 16 x 16 icon file with one 24-bit bitmap (the classic 894-byte form).
std::vector<std::uint8_t> icon(const std::function<Rgba(int, int)>& pixel)
{
    // File header for one icon, then the start of its directory entry: 16 x 16, one plane, 24
    // bits. Size and offset follow, 872 bytes at 22, which add up to 894.
    std::vector<std::uint8_t> out{0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 24, 0};
    const auto le32 = [&](std::uint32_t v) {
        for (int s = 0; s < 32; s += 8)
            out.push_back(static_cast<std::uint8_t>(v >> s));
    };
    le32(40 + 16 * 16 * 3 + 16 * 4); // bytes of the image
    le32(22); // its offset
    le32(40);
    le32(16);
    le32(32); // height of colour and mask together
    out.insert(out.end(), {1, 0, 24, 0});
    le32(0);
    le32(16 * 16 * 3 + 16 * 4);
    le32(0);
    le32(0);
    le32(0);
    le32(0);
    // Bitmap rows run from the bottom up, with blue first. A row of 48 bytes is already a multiple
    // of four and needs no padding.
    for (int y = 15; y >= 0; --y) {
        for (int x = 0; x < 16; ++x) {
            const Rgba p = pixel(x, y);
            out.insert(out.end(), {p.b, p.g, p.r});
        }
    }
    // The mask has one bit per pixel, each row of 16 bits padded to four bytes.
    out.insert(out.end(), 16 * 4, 0); // every pixel opaque
    return out;
}

// The programme's mark: two sine traces over a dark ground.
Rgba waveMark(double x, double y, double w, double h, Rgba ground)
{
    Rgba c = ground;
    const double t = x / w;
    // Two full periods across the width, swinging 30 percent of the height about the middle. The
    // sine is subtracted because y grows downwards.
    const double y1 = h / 2 - 0.30 * h * std::sin(2 * M_PI * 2 * t);
    const double y2 = h / 2 - 0.18 * h * std::sin(2 * M_PI * 3 * t + 0.8);
    // Scales with the height but never drops under one pixel: about 7.1 for the logo, 1.14 for the
    // icon.
    const double thick = std::max(1.0, h / 14);
    // Drawn first, so that the blue trace lies on top at crossings. The colour is full on the
    // curve and fades to half at the trace's border.
    if (std::abs(y - y2) < thick * 0.7)
        c = mix(c, rgb(0x2E9E4F), 1.0 - std::abs(y - y2) / (thick * 0.7) * 0.5);
    if (std::abs(y - y1) < thick)
        c = mix(c, rgb(0x3A8EE6), 1.0 - std::abs(y - y1) / thick * 0.5);
    return c;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s folder\n", argv[0]);
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    bool ok = true;
    // write() stands before ok so that a failure does not stop the later images from being tried;
    // the other order would skip them.
    const auto save
        = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) { ok = write(dir + name, bytes) && ok; };

    const Rgba panel = rgb(0x22364A);
    save("web__bg_container.png", png(4, 4, solid(rgb(0x182A3C))));
    save("web__bg_containerHeader.png", png(4, 19, vertical(rgb(0xDCE4EC), rgb(0x9FB0C2), 19)));
    save("web__bg_small.png", png(4, 4, solid(rgb(0x102030))));
    save("web__sliderback.png", png(8, 28, vertical(rgb(0x0C1824), rgb(0x1E3042), 28)));
    save("web__sliderback-disabled.png", png(8, 28, vertical(rgb(0x2A2E33), rgb(0x3A3F45), 28)));
    save("web__sliderbar.png", png(8, 28, vertical(rgb(0x5AA8F0), rgb(0x2A6EB8), 28)));
    save("web__sliderbar-disabled.png", png(8, 28, vertical(rgb(0x7A8288), rgb(0x5A6166), 28)));
    save("web__widget_panel2.png",
        png(8, 8, [&](int x, int y) { return (x == 0 || y == 0 || x == 7 || y == 7) ? rgb(0x314A62) : panel; }));
    save("web__widget_closed.png", png(8, 8, solid(rgb(0x2C4157))));
    save("web__widget_opened.png", png(8, 8, solid(rgb(0x36506A))));
    save("web__widget_empty.png", png(1, 1, solid(rgb(0, 0))));
    save("web__subselection_headerselected.png", png(4, 21, vertical(rgb(0xE2EAF2), rgb(0xB4C4D4), 21)));
    save("web__subselection_headernotselected.png", png(4, 21, vertical(rgb(0x1D3346), rgb(0x14263A), 21)));

    // One row per control and state; the name is the base to which the loop adds _L, _M and _R.
    struct Look {
        const char* name;
        Rgba face;
        Rgba edge;
        bool knob;
    };
    const Look looks[] = {
        {"web__widget_on", rgb(0x2E9E4F), rgb(0x1E6E37), true},
        {"web__widget_on-disabled", rgb(0x4F6E58), rgb(0x3C5544), true},
        {"web__widget_off", rgb(0x4A5A6A), rgb(0x34414E), true},
        {"web__widget_off-disabled", rgb(0x3A4048), rgb(0x2C3138), true},
        {"web__button", rgb(0x3C6690), rgb(0x2A4A6C), false},
        {"web__button-disabled", rgb(0x4A5058), rgb(0x383D44), false},
    };
    for (const Look& look : looks) {
        const std::string base = look.name;
        const bool isSwitch = base.starts_with("web__widget_");
        // A switch needs 31 pixels to hold the knob, a plain button only a 4 pixel cap.
        const int right = isSwitch ? 31 : 4;
        save(base + "_L.png", png(4, 40, barPart(look.face, look.edge, 'L', 4, false)));
        save(base + "_M.png", png(8, 40, barPart(look.face, look.edge, 'M', 8, false)));
        save(base + "_R.png", png(right, 40, barPart(look.face, look.edge, 'R', right, look.knob)));
        // Switches also get a single 40 x 40 image, drawn as a wide right part, so its left side
        // has no cap.
        if (isSwitch)
            save(base + ".png", png(40, 40, barPart(look.face, look.edge, 'R', 40, look.knob)));
    }

    save("zivuzod.png", png(300, 100, [](int x, int y) { return waveMark(x, y, 300, 100, rgb(0x000000)); }));
    // Samples at pixel centres, which matters at this size, where a trace is little more than a
    // pixel to each side.
    const auto mark = [](int x, int y) { return waveMark(x + 0.5, y + 0.5, 16, 16, rgb(0x102030)); };
    save("favicon.ico", icon(mark));

    // The smallest transparent GIF: 1 x 1, one transparent colour.
    save("web__s.gif",
        {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
            0xFF, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
            0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B});
    // One failed image is enough for a non-zero exit code, which a build can stop on.
    return ok ? 0 : 1;
}
