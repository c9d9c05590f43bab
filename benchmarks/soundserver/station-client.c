// The station's other JACK clients, for measure-soundserver.sh. Test tooling, not part of the
// product:
//
//   station-client xruns SECONDS       a recorder's client: once the server answers, counts the
//                                      periods the server misses (its xrun reports, counted once
//                                      per period) for SECONDS and prints the count
//   station-client xrunlog             the same client until SIGTERM or the server's end, printing
//                                      the wall-clock time of each period missed as it is told
//   station-client feed PORT SECONDS   once the server answers, prints the wall-clock time of its
//                                      first answer, then of the first moment a port of the
//                                      decoder's (a client "PortAudio" or "Zozuzori-<n>") feeds PORT,
//                                      waiting at most SECONDS for it
//   station-client join NAME           a program's client with two input ports under NAME (as a
//                                      transmitter link or a recorder has), until SIGTERM
//   station-client arrivals N PERIOD NAME
//                                      that client joins and leaves N times, PERIOD seconds each
//                                      way; prints each arrival's number as it joins
//
// It waits up to 30 s for the server (JACK_DEFAULT_SERVER) to answer; exit status 2 when it does
// not.
#include <jack/jack.h>

#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static atomic_int xruns = 0;
static atomic_uint lastXrunFrame = 0xffffffffu;
static jack_client_t* xrunClient = NULL;
static volatile sig_atomic_t ending = 0;

static void end(int signal)
{
    (void)signal;
    ending = 1;
}

static void pause_s(double seconds)
{
    struct timespec t = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    while (nanosleep(&t, &t) != 0 && !ending) { }
}

static void quiet(const char* message)
{
    (void)message;
}

static jack_client_t* open_client(const char* name, double patience_s)
{
    // JACK tells standard error of every try that finds no server yet.
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    for (double waited = 0.0;; waited += 0.1) {
        jack_status_t status = 0;
        jack_client_t* client = jack_client_open(name, JackNoStartServer | JackUseExactName, &status);
        if (client != NULL || waited >= patience_s || ending)
            return client;
        pause_s(0.1);
    }
}

// The server tells every client of each period it missed, and may tell it more than once: one
// count per period, told apart by the period's first frame.
static int on_xrun(void* unused)
{
    (void)unused;
    const unsigned frame = (unsigned)jack_last_frame_time(xrunClient);
    if (atomic_exchange(&lastXrunFrame, frame) != frame)
        atomic_fetch_add(&xruns, 1);
    return 0;
}

static double wall_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int log_xrun(void* unused)
{
    (void)unused;
    const unsigned frame = (unsigned)jack_last_frame_time(xrunClient);
    if (atomic_exchange(&lastXrunFrame, frame) != frame) {
        printf("%.3f\n", wall_seconds());
        fflush(stdout);
    }
    return 0;
}

static void server_gone(void* unused)
{
    (void)unused;
    ending = 1;
}

static int log_xruns(void)
{
    xrunClient = open_client("xrun-counter", 30.0);
    if (xrunClient == NULL)
        return 2;
    jack_set_xrun_callback(xrunClient, log_xrun, NULL);
    jack_on_shutdown(xrunClient, server_gone, NULL);
    if (jack_activate(xrunClient) != 0)
        return 2;
    while (!ending)
        pause_s(0.1);
    return 0;
}

static int is_decoders(const char* port)
{
    return strncmp(port, "PortAudio:", 10) == 0 || strncmp(port, "Zozuzori-", 9) == 0;
}

// Whether a port of the decoder's feeds `port` now.
static int fed(jack_client_t* client, const char* port)
{
    jack_port_t* target = jack_port_by_name(client, port);
    if (target == NULL)
        return 0;
    const char** feeding = jack_port_get_all_connections(client, target);
    int found = 0;
    for (int i = 0; feeding != NULL && feeding[i] != NULL; ++i)
        found = found || is_decoders(feeding[i]);
    jack_free(feeding);
    return found;
}

static atomic_int graphChanged = 0;

static void on_connect(jack_port_id_t a, jack_port_id_t b, int connect, void* unused)
{
    (void)a;
    (void)b;
    (void)connect;
    (void)unused;
    atomic_store(&graphChanged, 1);
}

static int watch_feed(const char* port, double seconds)
{
    jack_client_t* client = open_client("feed-watch", 60.0);
    if (client == NULL)
        return 2;
    printf("answered %.3f\n", wall_seconds());
    fflush(stdout);
    jack_set_port_connect_callback(client, on_connect, NULL);
    if (jack_activate(client) != 0)
        return 2;
    const double until = wall_seconds() + seconds;
    // Looked at when the server tells of a connection, and every 10 ms besides.
    while (!ending && wall_seconds() < until) {
        atomic_store(&graphChanged, 0);
        if (fed(client, port)) {
            printf("fed %.3f\n", wall_seconds());
            fflush(stdout);
            break;
        }
        for (int i = 0; i < 10 && !atomic_load(&graphChanged); ++i)
            pause_s(0.001);
    }
    jack_client_close(client);
    return 0;
}

static int count_xruns(double seconds)
{
    xrunClient = open_client("xrun-counter", 30.0);
    if (xrunClient == NULL)
        return 2;
    jack_set_xrun_callback(xrunClient, on_xrun, NULL);
    if (jack_activate(xrunClient) != 0)
        return 2;
    pause_s(seconds);
    printf("%d\n", atomic_load(&xruns));
    jack_client_close(xrunClient);
    return 0;
}

static jack_client_t* join(const char* name)
{
    jack_client_t* client = open_client(name, 30.0);
    if (client == NULL)
        return NULL;
    jack_port_register(client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_port_register(client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (jack_activate(client) != 0) {
        jack_client_close(client);
        return NULL;
    }
    return client;
}

int main(int argc, char** argv)
{
    signal(SIGTERM, end);
    signal(SIGINT, end);
    if (argc == 3 && strcmp(argv[1], "xruns") == 0)
        return count_xruns(atof(argv[2]));
    if (argc == 2 && strcmp(argv[1], "xrunlog") == 0)
        return log_xruns();
    if (argc == 4 && strcmp(argv[1], "feed") == 0)
        return watch_feed(argv[2], atof(argv[3]));
    if (argc == 3 && strcmp(argv[1], "join") == 0) {
        jack_client_t* client = join(argv[2]);
        if (client == NULL)
            return 2;
        printf("joined\n");
        fflush(stdout);
        while (!ending)
            pause(); // the server's loss ends nothing here: the client waits to be ended
        jack_client_close(client);
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "arrivals") == 0) {
        const int count = atoi(argv[2]);
        const double period_s = atof(argv[3]);
        for (int n = 1; n <= count && !ending; ++n) {
            jack_client_t* client = join(argv[4]);
            if (client == NULL)
                return 2;
            printf("%d\n", n);
            fflush(stdout);
            pause_s(period_s);
            jack_client_close(client);
            pause_s(period_s);
        }
        return 0;
    }
    fprintf(stderr, "usage: %s xruns SECONDS | xrunlog | feed PORT SECONDS | join NAME | arrivals N PERIOD NAME\n",
        argv[0]);
    return 2;
}
