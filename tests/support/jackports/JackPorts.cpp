// zoztest-jack-ports [-c]: the ports of the JACK server that JACK_DEFAULT_SERVER names, one a line,
// and with -c the ports connected to each below it, indented, as jack_lsp prints them. Exits 1 when
// no server answers.
//
// It stands in for jack_lsp in the tests because of the name it opens its client with. JACK's
// client library binds each client's notification socket at a path made of the client's name and
// the user's id alone, not the server's name: two clients of one name that open at the same moment
// on two servers take each other's socket, one of them is refused ("Cannot notify add client") and
// the other's server may talk to the wrong process. The tests list ports many times a second, each
// on a server of its own and several at once, so jack_lsp's fixed name ("lsp") made them see no
// ports now and then. This name holds the process id: no other client has it.
#include <jack/jack.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    const bool connections = argc > 1 && std::strcmp(argv[1], "-c") == 0;
    const std::string name = "zoztest-ports-" + std::to_string(::getpid());
    jack_status_t status{};
    jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (client == nullptr) {
        std::fprintf(stderr, "no JACK server answered (status 0x%x)\n", static_cast<unsigned>(status));
        return 1;
    }
    const char** ports = jack_get_ports(client, nullptr, nullptr, 0);
    for (const char** p = ports; p != nullptr && *p != nullptr; ++p) {
        std::printf("%s\n", *p);
        if (!connections)
            continue;
        jack_port_t* port = jack_port_by_name(client, *p);
        const char** connected = port != nullptr ? jack_port_get_all_connections(client, port) : nullptr;
        for (const char** c = connected; c != nullptr && *c != nullptr; ++c)
            std::printf("   %s\n", *c);
        jack_free(static_cast<void*>(connected));
    }
    jack_free(static_cast<void*>(ports));
    jack_client_close(client);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
