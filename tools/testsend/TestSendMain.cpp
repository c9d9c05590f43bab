// zozuzori-testsend: test tooling that codes audio into a stream and sends it over UDP with the
// faults of a real network. Not part of the product.

#include "tools/FaultInjector.h"
#include "tools/SndFileReader.h"
#include "tools/TestSendOptions.h"
#include "tools/TestStream.h"

#include <fmt/core.h>

#include <arpa/inet.h>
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

// Whole-file source resampled linearly to the codec rate.
class FileSource {
public:
    // Members are initialised in the order they are declared, so file_ must stay declared before
    // step_, which reads the rate out of it. A file at half the codec rate gives a step of 0.5:
    // two output samples per file frame.
    explicit FileSource(SndFileReader file)
        : file_(std::move(file))
        , step_(static_cast<double>(file_.sampleRate_hz) / StreamEncoder::codecRate)
    {
    }
    // Asked before a packet is coded, not within one, so position_ can run past the end during a
    // fill. at() gives zeros there, and the last packet is padded with silence.
    bool finished() const { return position_ >= frames(); }
    // Only the length of a is looked at, so b and c must be at least as long. A mono file feeds
    // both a and b, a file with more channels gives its first two, and c stays silent.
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
        // Linear interpolation: position 10.25 gives 0.75 of frame 10 plus 0.25 of frame 11. A
        // frame past the end counts as 0, which keeps the read inside the buffer.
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
    std::string error;
    const std::optional<TestSendOptions> parsed = parseTestSendOptions(argc, argv, error);
    if (!parsed) {
        fmt::print(stderr, "{}\n\n{}", error, testSendHelp);
        return 2;
    }
    if (parsed->help) {
        fmt::print("{}", testSendHelp);
        return 0;
    }
    const TestStreamOptions& options = parsed->stream;
    const ProgramMaterial::Kind kind = parsed->kind;
    const std::string& wavPath = parsed->wavPath;
    const std::string& host = parsed->host;
    const std::string& port = parsed->port;
    const auto& frequencies = parsed->frequencies_hz;
    const double seconds = parsed->seconds;
    const bool fast = parsed->fast;
    int ttl = parsed->ttl;
    const FaultSettings& faults = parsed->faults;
    const double restartAt_s = parsed->restartAt_s;
    const double restartShift_s = parsed->restartShift_s;
    const std::optional<std::uint32_t> restartTo = parsed->restartTo;
    const std::string& logPath = parsed->logPath;

    // The address family is left open, so the host may resolve to IPv4 or IPv6. The first result
    // alone is used, also by each sendto, so the list must live until the last datagram has gone
    // out.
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

    // The source is owned apart from the stream and shared with its callback, so that a restart
    // can replace the stream while the source keeps its position.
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
        // The old stream must still exist here, as its next timestamp is the base. The sum wraps
        // modulo 2^32, which makes a backward shift work too: -48000 becomes 4294919296, and
        // adding that takes 48000 off.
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
    // Rounded up so that the wanted time is covered: 1 s in packets of 0.3 s takes 4. Zero or a
    // negative time means no limit, and a file then ends the loop by running out.
    const auto packets = seconds > 0.0 ? static_cast<std::uint64_t>(std::ceil(seconds / packetSeconds)) : UINT64_MAX;
    FaultInjector injector(faults);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0, index = 0, oversized = 0, droppedBefore = 0;
    // Keyed by the running number by which the injector's releases name a datagram. An entry stays
    // after it was sent, as a duplicate refers to the same number again.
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
    // Sends what is due by until_s in order of sending time; entries with equal times go in the
    // order they were queued. pending and planned must still hold each queued number, since at()
    // throws for a missing one.
    auto sendUntil = [&](double until_s) {
        while (!queue.empty() && queue.begin()->first <= until_s) {
            const auto [time_s, i] = *queue.begin();
            queue.erase(queue.begin());
            // Times count from one fixed start, so a late send does not push back those after it.
            // With fast the order stays and only the waiting falls away.
            if (!fast)
                std::this_thread::sleep_until(start + std::chrono::duration<double>(time_s));
            const Datagram& d = pending.at(i);
            // A copy, as damage() may alter the bytes and a duplicate of the same datagram must
            // start from the intact ones.
            std::vector<std::uint8_t> bytes = d.bytes;
            // Judged before lastRowBlock is updated, as it compares with the recovery datagram
            // sent before. With firstRowOnly set, only a recovery datagram whose timestamp differs
            // from that one is passed to damage().
            const bool firstRow = d.recovery && (!rowSeen || d.timestamp != lastRowBlock);
            if (d.recovery) {
                rowSeen = true;
                lastRowBlock = d.timestamp;
            }
            const unsigned damage = !parsed->firstRowOnly || firstRow ? injector.damage(bytes) : 0;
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
            // Carried over to the next datagram, so that a loss is logged once, against the
            // datagram whose take() raised the count.
            droppedBefore = injector.dropped();
            planned.emplace(index, due);
            pending.emplace(index, std::move(d));
            enqueue(releases);
            ++index;
        }
        sendUntil(due);
        // Keep what the queue still refers to and the recent datagrams the injector may hold back.
        std::uint64_t oldest = index > 512 ? index - 512 : 0;
        // With index at 1000 the limit starts at 488; a delayed datagram 300 still in the queue
        // lowers it to 300, so that sendUntil finds it later.
        for (const auto& q : queue)
            oldest = std::min(oldest, q.second);
        while (!pending.empty() && pending.begin()->first < oldest)
            pending.erase(pending.begin());
        while (!planned.empty() && planned.begin()->first < oldest)
            planned.erase(planned.begin());
    }
    // What the injector still holds is released now, and a limit of 1e300 s works as none, so the
    // queue is emptied. Without fast the remaining delays are still waited out.
    enqueue(injector.flush());
    sendUntil(1e300);
    fmt::print("sent {} datagrams ({} lost, {} duplicated, {} reordered, {} delayed, {} oversized, {} mangled, {} "
               "truncated, {} bit-flipped, {} bit-flipped anywhere)\n",
        sent, injector.dropped(), injector.duplicated(), injector.reordered(), injector.delayed(), oversized,
        injector.mangled(), injector.truncated(), injector.flipped(), injector.flippedAnywhere());
    if (log != nullptr)
        std::fclose(log);
    freeaddrinfo(found);
    close(fd);
    return 0;
}
