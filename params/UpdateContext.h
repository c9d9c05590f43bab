#pragma once

class HttpServer;

// One control request of the web interface, as the parameters' word operations see it.
struct UpdateContext {
    HttpServer* server = nullptr;
    int worker = 0;
    // GuiIndex of the requesting session; 29 for the remote-control session.
    int viewer = 0;
};
