// zozuzori-testsend: test tooling that codes audio into a stream and sends it over UDP with the
// faults of a real network. Not part of the product.

#include "tools/FaultInjector.h"
#include "tools/SndFileReader.h"
#include "tools/TestStream.h"

#include <fmt/core.h>

#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace zoztools;

namespace {

constexpr const char* helpText = R"(Usage: zozuzori-testsend [options]

Test tool: codes test tones or a WAV file into a stream of versions 1 to 3 and sends it over UDP,
optionally with packet loss, reordering, duplication and delay. Not part of the product.

Source (default: a sine per channel):
  --sine                 a tone per channel (see --freq0, --freq1, --freq2)
  --silence              digital silence
  --noise                white noise, amplitude 0.5
  --varied               12-second cycle of tones, a sweep, noise, silence and full-scale peaks
  --wav FILE             a sound file read through libsndfile (loaded at run time); left and right
                         go to channels 0 and 1, resampled linearly to the codec rate
  --freq0 HZ, --freq1 HZ, --freq2 HZ   tone frequencies (997, 1499, 3001)
  --no-aux               send packets without the auxiliary channel

Coding:
  --version N            stream version 1, 2 or 3 (3)
  --bitrate KBPS         bitrate in kbit/s (320)
  --packet-samples N     codec samples (38,400 Hz) per packet, 1..4096 (408)
  --output-rate HZ       the receiver's output rate: durations count its samples (192000)
  --reset-every N        packets from one reset packet to the next, 0 = only the first (96)
  --compact              version 3: enhanced stream with the 33-byte reset block
  --mono                 one coded channel for the whole bitrate
  --time-field           carry the time-of-day header field
  --level-field          version 3: carry the level header field
  --start-timestamp T    first 32-bit timestamp (0); e.g. 4294000000 crosses the wrap soon
  --ancillary HEX        every reset packet carries these bytes (hexadecimal digits, two per byte,
                         at most 1,024 bytes) in an ancillary block

Recovery and protection:
  --k N                  data packets per recovery block, 0 = no recovery packets (0)
  --m N                  recovery packets per block (1)
  --key HEX              protect with a 32-digit hexadecimal AES-128 key

Sending:
  --host HOST            destination, unicast or multicast, IPv4 or IPv6 (127.0.0.1)
  --port PORT            UDP port (8854)
  --ttl N                multicast hop limit (1)
  --seconds S            stream length, 0 = until the source ends or forever (10)
  --fast                 send as fast as possible instead of in real time

Faults:
  --drop P               lose each datagram with probability P
  --burst-every N        lose a burst once every N datagrams
  --burst-length L       datagrams per burst loss
  --reorder P            hold a datagram back behind the next with probability P
  --duplicate P          send a datagram twice with probability P
  --delay P              send a datagram late with probability P
  --delay-ms MS          by how much (50)
  --seed N               seed of the fault decisions (1)
  --mangle P             overwrite bytes 1 to 10 of a datagram with random values, probability P
  --truncate P           cut a datagram short at a random length, probability P
  --flip P               invert one random bit after the first 16 bytes, probability P
  --first-row-only       damage (--mangle, --truncate, --flip) only the first recovery packet of
                         each block, the one that came first and so told the block's shape
  --restart-at S         restart the sender S seconds into the stream: a fresh encoder whose first
                         packet is a reset packet, on a new timeline (see the next two options)
  --restart-shift S      the new timeline lies S seconds (may be negative) from where the old
                         one would have gone on (0)
  --restart-to T         the new timeline starts at 32-bit timestamp T instead
  --log FILE             one line per datagram: stream time (s), timestamp, duration, kind
                         (d data, r reset, c recovery), fate (sent, lost) and damage bits

  --help                 this text
)";

// Whole-file source resampled linearly to the codec rate.
class FileSource {
public:
    explicit FileSource(SndFileReader file)
        : file_(std::move(file))
        , step_(static_cast<double>(file_.sampleRate_hz) / StreamEncoder::codecRate)
    {
    }
    bool finished() const { return position_ >= frames(); }
    void fill(std::span<float> a, std::span<float> b, std::span<float> c)
    {
        for (std::size_t i = 0; i < a.size(); ++i) {
            a[i] = at(0);
            b[i] = at(file_.channels > 1 ? 1 : 0);
            c[i] = 0.0f;
            position_ += step_;
        }
    }

private:
    double frames() const { return static_cast<double>(file_.samples.size() / file_.channels); }
    float at(int channel) const
    {
        const auto i = static_cast<std::size_t>(position_);
        const double f = position_ - static_cast<double>(i);
        auto sample = [&](std::size_t k) {
            return k < file_.samples.size() / file_.channels ? file_.samples[k * file_.channels + channel] : 0.0f;
        };
        return static_cast<float>((1.0 - f) * sample(i) + f * sample(i + 1));
    }

    SndFileReader file_;
    double step_;
    double position_ = 0.0;
};

// Two hexadecimal digits per byte, either case, nothing else; at least one byte.
std::optional<std::vector<std::uint8_t>> parseHexBytes(const std::string& text)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (text.empty() || text.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

bool isMulticast(const sockaddr* address)
{
    if (address->sa_family == AF_INET)
        return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
    if (address->sa_family == AF_INET6)
        return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "C");
    TestStreamOptions options;
    ProgramMaterial::Kind kind = ProgramMaterial::Kind::sine;
    std::string wavPath;
    std::string host = "127.0.0.1";
    std::string port = "8854";
    double frequencies[3] = {997.0, 1499.0, 3001.0};
    double seconds = 10.0;
    bool fast = false;
    int ttl = 1;
    FaultSettings faults;
    faults.delay_ms = 50.0;
    bool firstRowOnly = false;
    double restartAt_s = -1.0;
    double restartShift_s = 0.0;
    std::optional<std::uint32_t> restartTo;
    std::string logPath;

    enum : int { optBase = 256 };
    const std::vector<std::string> names = {"sine", "silence", "noise", "varied", "wav", "freq0", "freq1", "freq2",
        "no-aux", "version", "bitrate", "packet-samples", "output-rate", "reset-every", "compact", "mono", "time-field",
        "level-field", "start-timestamp", "ancillary", "k", "m", "key", "host", "port", "ttl", "seconds", "fast",
        "drop", "burst-every", "burst-length", "reorder", "duplicate", "delay", "delay-ms", "seed", "mangle",
        "truncate", "flip", "first-row-only", "restart-at", "restart-shift", "restart-to", "log", "help"};
    const std::map<std::string, bool> takesValue = {{"wav", true}, {"freq0", true}, {"freq1", true}, {"freq2", true},
        {"version", true}, {"bitrate", true}, {"packet-samples", true}, {"output-rate", true}, {"reset-every", true},
        {"start-timestamp", true}, {"ancillary", true}, {"k", true}, {"m", true}, {"key", true}, {"host", true},
        {"port", true}, {"ttl", true}, {"seconds", true}, {"drop", true}, {"burst-every", true}, {"burst-length", true},
        {"reorder", true}, {"duplicate", true}, {"delay", true}, {"delay-ms", true}, {"seed", true}, {"mangle", true},
        {"truncate", true}, {"flip", true}, {"restart-at", true}, {"restart-shift", true}, {"restart-to", true},
        {"log", true}};
    std::vector<option> table;
    for (std::size_t i = 0; i < names.size(); ++i)
        table.push_back({names[i].c_str(), takesValue.count(names[i]) ? required_argument : no_argument, nullptr,
            optBase + static_cast<int>(i)});
    table.push_back({nullptr, 0, nullptr, 0});

    int c;
    while ((c = getopt_long(argc, argv, "", table.data(), nullptr)) != -1) {
        if (c < optBase) {
            fmt::print(stderr, "{}", helpText);
            return 2;
        }
        const std::string name = names[static_cast<std::size_t>(c - optBase)];
        const std::string value = optarg != nullptr ? optarg : "";
        auto number = [&value]() { return std::strtod(value.c_str(), nullptr); };
        auto whole = [&value]() { return std::strtoul(value.c_str(), nullptr, 0); };
        if (name == "help") {
            fmt::print("{}", helpText);
            return 0;
        } else if (name == "sine")
            kind = ProgramMaterial::Kind::sine;
        else if (name == "silence")
            kind = ProgramMaterial::Kind::silence;
        else if (name == "noise")
            kind = ProgramMaterial::Kind::noise;
        else if (name == "varied")
            kind = ProgramMaterial::Kind::varied;
        else if (name == "wav")
            wavPath = value;
        else if (name == "freq0")
            frequencies[0] = number();
        else if (name == "freq1")
            frequencies[1] = number();
        else if (name == "freq2")
            frequencies[2] = number();
        else if (name == "no-aux")
            options.auxChannel = false;
        else if (name == "version")
            options.encoder.version = static_cast<std::int32_t>(whole());
        else if (name == "bitrate")
            options.encoder.bitrate_kbps = static_cast<std::uint32_t>(whole());
        else if (name == "packet-samples")
            options.encoder.packetSamples = static_cast<std::uint32_t>(whole());
        else if (name == "output-rate")
            options.encoder.outputSampleRate = static_cast<std::uint32_t>(whole());
        else if (name == "reset-every")
            options.encoder.resetInterval = static_cast<std::uint32_t>(whole());
        else if (name == "compact")
            options.encoder.compactReset = true;
        else if (name == "mono")
            options.encoder.mono = true;
        else if (name == "time-field")
            options.timeField = true;
        else if (name == "level-field")
            options.levelField = true;
        else if (name == "start-timestamp")
            options.encoder.startTimestamp = static_cast<std::uint32_t>(whole());
        else if (name == "ancillary") {
            const auto bytes = parseHexBytes(value);
            if (!bytes || bytes->size() > 1024) {
                fmt::print(stderr, "the ancillary bytes must be 2 to 2,048 hexadecimal digits, two per byte\n");
                return 2;
            }
            options.encoder.ancillary = *bytes;
        } else if (name == "k")
            options.k = static_cast<int>(whole());
        else if (name == "m")
            options.m = static_cast<int>(whole());
        else if (name == "key") {
            options.key = parseHexKey(value);
            if (!options.key) {
                fmt::print(stderr, "the key must be 32 hexadecimal digits\n");
                return 2;
            }
        } else if (name == "host")
            host = value;
        else if (name == "port")
            port = value;
        else if (name == "ttl")
            ttl = static_cast<int>(whole());
        else if (name == "seconds")
            seconds = number();
        else if (name == "fast")
            fast = true;
        else if (name == "drop")
            faults.dropProbability = number();
        else if (name == "burst-every")
            faults.burstEvery = static_cast<std::uint32_t>(whole());
        else if (name == "burst-length")
            faults.burstLength = static_cast<std::uint32_t>(whole());
        else if (name == "reorder")
            faults.reorderProbability = number();
        else if (name == "duplicate")
            faults.duplicateProbability = number();
        else if (name == "delay")
            faults.delayProbability = number();
        else if (name == "delay-ms")
            faults.delay_ms = number();
        else if (name == "seed")
            faults.seed = static_cast<std::uint32_t>(whole());
        else if (name == "mangle")
            faults.mangleProbability = number();
        else if (name == "truncate")
            faults.truncateProbability = number();
        else if (name == "flip")
            faults.flipProbability = number();
        else if (name == "first-row-only")
            firstRowOnly = true;
        else if (name == "restart-at")
            restartAt_s = number();
        else if (name == "restart-shift")
            restartShift_s = number();
        else if (name == "restart-to")
            restartTo = static_cast<std::uint32_t>(whole());
        else if (name == "log")
            logPath = value;
    }

    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        fmt::print(stderr, "cannot resolve {} port {}\n", host, port);
        return 1;
    }
    const int fd = socket(found->ai_family, SOCK_DGRAM, 0);
    if (fd < 0) {
        fmt::print(stderr, "cannot open a UDP socket\n");
        freeaddrinfo(found);
        return 1;
    }
    if (isMulticast(found->ai_addr)) {
        if (found->ai_family == AF_INET)
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        else
            setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
    }

    std::unique_ptr<TestStream> stream;
    std::shared_ptr<FileSource> file;
    std::shared_ptr<ProgramMaterial> material;
    try {
        if (!wavPath.empty()) {
            SndFileReader reader;
            std::string error;
            if (!reader.read(wavPath, error)) {
                fmt::print(stderr, "{}\n", error);
                return 1;
            }
            file = std::make_shared<FileSource>(std::move(reader));
            stream = std::make_unique<TestStream>(options, [file](auto a, auto b, auto c) { file->fill(a, b, c); });
        } else {
            material = std::make_shared<ProgramMaterial>(kind, StreamEncoder::codecRate, faults.seed);
            for (int ch = 0; ch < 3; ++ch)
                material->setTone(ch, {frequencies[ch], ch == 2 ? 0.1 : 0.5});
            stream = std::make_unique<TestStream>(
                options, [material](auto a, auto b, auto c) { material->fill(a, b, c); });
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}\n", e.what());
        return 2;
    }
    // A restart: a new sender on a new timeline that goes on with the same programme.
    auto restart = [&] {
        TestStreamOptions next = options;
        const auto shift = static_cast<std::int64_t>(std::llround(restartShift_s * options.encoder.outputSampleRate));
        next.encoder.startTimestamp = restartTo
            ? *restartTo
            : static_cast<std::uint32_t>(stream->encoder().nextTimestamp() + static_cast<std::uint32_t>(shift));
        if (file)
            stream = std::make_unique<TestStream>(next, [file](auto a, auto b, auto c) { file->fill(a, b, c); });
        else
            stream
                = std::make_unique<TestStream>(next, [material](auto a, auto b, auto c) { material->fill(a, b, c); });
        fmt::print("restarted at timestamp {}\n", next.encoder.startTimestamp);
    };
    std::FILE* log = logPath.empty() ? nullptr : std::fopen(logPath.c_str(), "w");
    if (!logPath.empty() && log == nullptr) {
        fmt::print(stderr, "cannot write {}\n", logPath);
        return 1;
    }

    const double packetSeconds = static_cast<double>(options.encoder.packetSamples) / StreamEncoder::codecRate;
    const auto packets = seconds > 0.0 ? static_cast<std::uint64_t>(std::ceil(seconds / packetSeconds)) : UINT64_MAX;
    FaultInjector injector(faults);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0, index = 0, oversized = 0, droppedBefore = 0;
    std::map<std::uint64_t, Datagram> pending;
    std::map<std::uint64_t, double> planned; // stream time of each pending datagram, for the log
    std::uint64_t restartPacket
        = restartAt_s >= 0.0 ? static_cast<std::uint64_t>(restartAt_s / packetSeconds) : UINT64_MAX;
    auto note = [&](const Datagram& d, double time_s, const char* fate, unsigned damage) {
        if (log != nullptr)
            fmt::print(log, "{:.6f} {} {} {} {} {}\n", time_s, d.timestamp, d.duration,
                d.recovery ? 'c' : (d.reset ? 'r' : 'd'), fate, damage);
    };
    bool rowSeen = false;
    std::uint32_t lastRowBlock = 0; // the block of the last recovery packet sent
    std::multimap<double, std::uint64_t> queue; // by sending time: a delayed datagram lets later ones pass
    auto sendUntil = [&](double until_s) {
        while (!queue.empty() && queue.begin()->first <= until_s) {
            const auto [time_s, i] = *queue.begin();
            queue.erase(queue.begin());
            if (!fast)
                std::this_thread::sleep_until(start + std::chrono::duration<double>(time_s));
            const Datagram& d = pending.at(i);
            std::vector<std::uint8_t> bytes = d.bytes;
            const bool firstRow = d.recovery && (!rowSeen || d.timestamp != lastRowBlock);
            if (d.recovery) {
                rowSeen = true;
                lastRowBlock = d.timestamp;
            }
            const unsigned damage = !firstRowOnly || firstRow ? injector.damage(bytes) : 0;
            note(d, planned.at(i), "sent", damage);
            if (sendto(fd, bytes.data(), bytes.size(), 0, found->ai_addr, found->ai_addrlen) >= 0)
                ++sent;
        }
    };
    auto enqueue = [&](const std::vector<FaultInjector::Release>& releases) {
        for (const auto& r : releases)
            queue.emplace(r.sendTime_s, r.index);
    };
    for (std::uint64_t p = 0; p < packets && !(file && file->finished()); ++p) {
        const double due = static_cast<double>(p + 1) * packetSeconds; // a packet leaves once its audio is complete
        if (p == restartPacket)
            restart();
        for (auto& d : stream->next()) {
            oversized += d.bytes.size() > StreamEncoder::maxDatagram ? 1 : 0;
            const auto releases = injector.take(index, due);
            // A datagram that the injector holds back comes out with a later one; only a lost
            // one is logged here.
            if (injector.dropped() > droppedBefore)
                note(d, due, "lost", 0);
            droppedBefore = injector.dropped();
            planned.emplace(index, due);
            pending.emplace(index, std::move(d));
            enqueue(releases);
            ++index;
        }
        sendUntil(due);
        // Keep what the queue still refers to and the recent datagrams the injector may hold back.
        std::uint64_t oldest = index > 512 ? index - 512 : 0;
        for (const auto& q : queue)
            oldest = std::min(oldest, q.second);
        while (!pending.empty() && pending.begin()->first < oldest)
            pending.erase(pending.begin());
        while (!planned.empty() && planned.begin()->first < oldest)
            planned.erase(planned.begin());
    }
    enqueue(injector.flush());
    sendUntil(1e300);
    fmt::print("sent {} datagrams ({} lost, {} duplicated, {} reordered, {} delayed, {} oversized, {} mangled, {} "
               "truncated, {} bit-flipped)\n",
        sent, injector.dropped(), injector.duplicated(), injector.reordered(), injector.delayed(), oversized,
        injector.mangled(), injector.truncated(), injector.flipped());
    if (log != nullptr)
        std::fclose(log);
    freeaddrinfo(found);
    close(fd);
    return 0;
}
