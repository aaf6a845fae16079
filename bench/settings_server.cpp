// Runs the real HTTP API on a free loopback port for the /settings benchmark and
// prints "port N" once it listens. Every value the node shares is set, as in a
// running service after the first exchange, so each reply has the same size.
#include "v_http_api_server.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    VHttpApiServer server(0);
    if (server.listeningPort() == 0) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    server.setPushToRecognize(true);
    server.setActiveMicrophone(true);
    server.setFontsScale(1.25);
    server.setUseDemoMode(false);
    server.setSaveSound(false);
    server.setOnlineChatEnabled(false);
    server.setOnlineChatCommentsEnabled(false);
    server.setHalvexConnected(true);
    std::printf("port %u\n", server.listeningPort());
    std::fflush(stdout);
    return application.exec();
}
