// When the decoder's output first sounds: a JACK client of the measuring script's own. It waits for
// an output port whose name ends in SUFFIX (the decoder's, any client but the server's own), connects
// its input to it and prints four wall-clock times (seconds since the epoch, 0 when not seen): the
// port found, the port connected, the first period with a sample above 1e-4 in magnitude (the first
// output that is not silence: the pilot, once the stream's first block set it going) and the first
// with a sample above LEVEL (the programme itself: louder than the pilot). It ends once the
// programme sounded, or after SECONDS.
//
//   first-sound SUFFIX [LEVEL [SECONDS]]
#include <jack/jack.h>

#include <math.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static jack_port_t* input;
static float level = 0.3f;
static _Atomic double firstSound = 0.0;
static _Atomic double firstProgramme = 0.0;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int process(jack_nframes_t frames, void* unused)
{
    (void)unused;
    const float* x = jack_port_get_buffer(input, frames);
    float peak = 0.0f;
    for (jack_nframes_t i = 0; i < frames; ++i)
        peak = fmaxf(peak, fabsf(x[i]));
    if (peak > 1e-4f && firstSound == 0.0)
        firstSound = now();
    if (peak > level && firstProgramme == 0.0)
        firstProgramme = now();
    return 0;
}

static int endsWith(const char* name, const char* suffix)
{
    const size_t n = strlen(name), s = strlen(suffix);
    return n >= s && strcmp(name + n - s, suffix) == 0;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: first-sound SUFFIX [LEVEL [SECONDS]]\n");
        return 2;
    }
    const char* suffix = argv[1];
    if (argc > 2)
        level = strtof(argv[2], NULL);
    const double limit = argc > 3 ? strtod(argv[3], NULL) : 30.0;
    jack_client_t* client = jack_client_open("first-sound", JackNoStartServer, NULL);
    if (client == NULL) {
        fprintf(stderr, "first-sound: no JACK server\n");
        return 1;
    }
    input = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client, process, NULL);
    if (input == NULL || jack_activate(client) != 0) {
        fprintf(stderr, "first-sound: cannot take part in the graph\n");
        return 1;
    }
    double found = 0.0, connected = 0.0;
    const double start = now();
    while (firstProgramme == 0.0 && now() - start < limit) {
        if (found == 0.0) {
            const char** ports = jack_get_ports(client, NULL, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
            for (int i = 0; ports != NULL && ports[i] != NULL; ++i) {
                if (strncmp(ports[i], "system:", 7) == 0 || !endsWith(ports[i], suffix))
                    continue;
                found = now();
                if (jack_connect(client, ports[i], jack_port_name(input)) == 0)
                    connected = now();
                break;
            }
            jack_free(ports);
        }
        usleep(2000);
    }
    printf("%.4f %.4f %.4f %.4f\n", found, connected, (double)firstSound, (double)firstProgramme);
    jack_client_close(client);
    return 0;
}
