/*
 * Turns the command line of the test sender into one TestSendOptions object, or into nothing plus
 * a reason. Most options are bound by reference to fields of that object, so the library's parse
 * writes them directly. What needs more than a conversion is collected in locals and option
 * pointers and moved over after the parse: the source kind, the ancillary bytes, the key and the
 * restart timestamp. That second step relies on the parse having succeeded, and it can still
 * refuse the command line when hexadecimal text is malformed.
 */
#include "tools/TestSendOptions.h"

#include "tools/WireFormat.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <utility>
#include <vector>

namespace zoztools {

const char* const testSendHelp = R"(Usage: zozuzori-testsend [options]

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
  --flip-any P           invert one random bit anywhere in a datagram, headers included, as a
                         faulty link does, probability P
  --first-row-only       damage (--mangle, --truncate, --flip, --flip-any) only the first recovery
                         packet of each block, the one that came first and so told the block's shape
  --restart-at S         restart the sender S seconds into the stream: a fresh encoder whose first
                         packet is a reset packet, on a new timeline (see the next two options)
  --restart-shift S      the new timeline lies S seconds (may be negative) from where the old
                         one would have gone on (0)
  --restart-to T         the new timeline starts at 32-bit timestamp T instead
  --log FILE             one line per datagram: stream time (s), timestamp, duration, kind
                         (d data, r reset, c recovery), fate (sent, lost) and damage bits

  --help                 this text
)";

namespace {

// Two hexadecimal digits per byte, either case, nothing else; at least one byte.
std::optional<std::vector<std::uint8_t>> parseHexBytes(const std::string& text)
{
    // An odd number of digits would leave half a byte, and empty text is refused here because the
    // loop below would accept it as zero bytes.
    if (text.empty() || text.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char* pair = text.data() + 2 * i;
        // from_chars stops without an error at the first character that is no digit, so the end
        // pointer must be checked too: "1g" yields the value 1 with end one past pair, and only
        // that comparison refuses it. "0x" fails the same way.
        const auto [end, error] = std::from_chars(pair, pair + 2, bytes[i], 16);
        if (error != std::errc{} || end != pair + 2)
            return std::nullopt;
    }
    return bytes;
}

} // namespace

std::optional<TestSendOptions> parseTestSendOptions(int argc, const char* const* argv, std::string& error)
{
    // The member initialisers are the defaults: an option that is not given leaves its field as it
    // stands here.
    TestSendOptions o;
    CLI::App app{"zozuzori-testsend"};
    app.set_help_flag(); // --help prints the text above, not the library's
    // Option defaults are copied into options as they are added, so this must come before the
    // first add_option. With it "--k 3 --k 5" gives 5 instead of an error.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // On Windows the library would otherwise take an argument with a leading slash for an option.
    app.allow_windows_style_options(false);
    // The library reads an empty value as 0; for a number that is a typing error like any other.
    const CLI::Validator nonEmpty(
        [](const std::string& value) { return value.empty() ? std::string("a number is required") : std::string(); },
        "NUMBER");
    // The type of target selects the conversion, so changing a field's type also changes which
    // texts are accepted. The returned pointer lets a caller ask later whether the option was
    // given, as --restart-to needs.
    auto number
        = [&app, &nonEmpty](const char* name, auto& target) { return app.add_option(name, target)->check(nonEmpty); };

    using Kind = ProgramMaterial::Kind;
    const std::pair<const char*, Kind> kinds[]
        = {{"--sine", Kind::sine}, {"--silence", Kind::silence}, {"--noise", Kind::noise}, {"--varied", Kind::varied}};
    // Keeps each flag's pointer beside its kind, because the flags write to no field: which of
    // them counts is known only from the order after parsing.
    std::vector<std::pair<const CLI::Option*, Kind>> kindFlags;
    for (const auto& [name, kind] : kinds)
        kindFlags.emplace_back(app.add_flag(name), kind);
    // Independent of the source kinds: a path and a kind may both be given, and both are stored.
    app.add_option("--wav", o.wavPath);
    number("--freq0", o.frequencies_hz[0]);
    number("--freq1", o.frequencies_hz[1]);
    number("--freq2", o.frequencies_hz[2]);
    // The field is true by default and the flag has to clear it; a flag bound to the field would
    // set it.
    app.add_flag_callback("--no-aux", [&o] { o.stream.auxChannel = false; });

    // A reference into o, like f below: the bound options write through it during the parse, so o
    // has to stay in place until then.
    EncoderSettings& e = o.stream.encoder;
    number("--version", e.version);
    number("--bitrate", e.bitrate_kbps);
    number("--packet-samples", e.packetSamples);
    number("--output-rate", e.outputSampleRate);
    number("--reset-every", e.resetInterval);
    app.add_flag("--compact", e.compactReset);
    app.add_flag("--mono", e.mono);
    app.add_flag("--time-field", o.stream.timeField);
    app.add_flag("--level-field", o.stream.levelField);
    number("--start-timestamp", e.startTimestamp);
    std::string ancillary;
    // The pointer tells an option given with empty text from one not given at all: the first must
    // be refused as malformed, the second leaves the ancillary bytes empty.
    const CLI::Option* ancillaryOption = app.add_option("--ancillary", ancillary);

    number("--k", o.stream.k);
    number("--m", o.stream.m);
    std::string key;
    const CLI::Option* keyOption = app.add_option("--key", key);

    app.add_option("--host", o.host);
    // Host and port are kept as text, so the check for numbers does not apply to them.
    app.add_option("--port", o.port);
    number("--ttl", o.ttl);
    number("--seconds", o.seconds);
    app.add_flag("--fast", o.fast);

    FaultSettings& f = o.faults;
    number("--drop", f.dropProbability);
    number("--burst-every", f.burstEvery);
    number("--burst-length", f.burstLength);
    number("--reorder", f.reorderProbability);
    number("--duplicate", f.duplicateProbability);
    number("--delay", f.delayProbability);
    number("--delay-ms", f.delay_ms);
    number("--seed", f.seed);
    number("--mangle", f.mangleProbability);
    number("--truncate", f.truncateProbability);
    number("--flip", f.flipProbability);
    number("--flip-any", f.flipAnyProbability);
    app.add_flag("--first-row-only", o.firstRowOnly);
    number("--restart-at", o.restartAt_s);
    number("--restart-shift", o.restartShift_s);
    // Parsed into a plain number first because 0 is a valid timestamp: the optional field must
    // tell "--restart-to 0" from no such option.
    std::uint32_t restartTo = 0;
    const CLI::Option* restartToOption = number("--restart-to", restartTo);
    app.add_option("--log", o.logPath);
    // An ordinary flag, so parsing goes on after it: the caller has to look at help, and a mistake
    // elsewhere on the line is still reported as an error.
    app.add_flag("--help", o.help);

    try {
        // Throws on the first mistake the library finds. Fields bound so far may already be
        // written, but o is dropped then, so no half-filled options get out.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& failure) {
        error = failure.what();
        return std::nullopt;
    }
    // The source kind named last counts, as the options came.
    for (const CLI::Option* given : app.parse_order()) {
        // Later matches overwrite earlier ones: "--noise --silence" ends as silence. Options that
        // are no source kind match nothing here, and with no kind flag the default sine stays.
        for (const auto& [flag, kind] : kindFlags) {
            if (given == flag)
                o.kind = kind;
        }
    }
    if (ancillaryOption->count() > 0) {
        const auto bytes = parseHexBytes(ancillary);
        // The limit is in bytes, the message in digits: 1,024 bytes are 2,048 digits. For example
        // "0a1B" becomes the two bytes 0x0a and 0x1b, while "abc" is refused for its odd length.
        if (!bytes || bytes->size() > 1024) {
            error = "the ancillary bytes must be 2 to 2,048 hexadecimal digits, two per byte";
            return std::nullopt;
        }
        e.ancillary = *bytes;
    }
    if (keyOption->count() > 0) {
        o.stream.key = parseHexKey(key);
        if (!o.stream.key) {
            error = "the key must be 32 hexadecimal digits";
            return std::nullopt;
        }
    }
    // Without the option the field stays empty, so the caller can tell that no absolute start was
    // asked for.
    if (restartToOption->count() > 0)
        o.restartTo = restartTo;
    return o;
}

} // namespace zoztools
